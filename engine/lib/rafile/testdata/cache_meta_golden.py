#!/usr/bin/env python3
"""Writes a golden read-cache ".meta" file from the documented layout alone, never from the
C++ code: the common 64-byte "gDIm" 0.0 header with the reference version at 8, the version
at 16 and the payload CRC-32 at 24, then the payload encoded by protobuf's own Python
encoder from a schema declared here (cacheMeta: repeated cacheMetaRecord records = 1;
cacheMetaRecord: version_status = 1, offset = 2, data_idx = 3, data_crc = 4).

The cache the test builds: version 7 on reference 5; blocks at 0, 131072, 262144 and
393216 stored in slots 0 to 3 (block i holds byte (i * 7 + j) mod 256 at j); block 0 read
again; block 393216 freed after its slot failed its CRC. So the free list holds slot 3,
and the records in use run 131072, 262144, 0. `--check` compares instead of writing."""
import os
import struct
import sys
import zlib

try:
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
except ImportError:
    # The encoder comes with the system's python3-protobuf; another interpreter first on PATH lacks it.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    raise

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import golden_fixtures  # noqa: E402

BLOCK = 131072
NOT_SET, CURRENT = 0, 1


def cache_meta_class():
    f = descriptor_pb2.FieldDescriptorProto
    proto = descriptor_pb2.FileDescriptorProto(name="golden_cachemeta.proto", package="DedupEngine.proto.readBuffer",
                                               syntax="proto3")
    record = proto.message_type.add(name="cacheMetaRecord")
    for name, number, kind in (("version_status", 1, f.TYPE_UINT32), ("offset", 2, f.TYPE_UINT64),
                               ("data_idx", 3, f.TYPE_UINT32), ("data_crc", 4, f.TYPE_UINT32)):
        record.field.add(name=name, number=number, type=kind, label=f.LABEL_OPTIONAL)
    meta = proto.message_type.add(name="cacheMeta")
    meta.field.add(name="records", number=1, type=f.TYPE_MESSAGE, label=f.LABEL_REPEATED,
                   type_name=".DedupEngine.proto.readBuffer.cacheMetaRecord")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("DedupEngine.proto.readBuffer.cacheMeta"))


def block(index):
    return bytes((index * 7 + j) & 0xFF for j in range(BLOCK))


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def saved_meta():
    message = cache_meta_class()()
    # (status, offset, slot, slot CRC): the free list, then least to most recently used.
    for status, offset, slot, data_crc in ((NOT_SET, 0, 3, 0), (CURRENT, BLOCK, 1, crc(block(1))),
                                           (CURRENT, 2 * BLOCK, 2, crc(block(2))), (CURRENT, 0, 0, crc(block(0)))):
        message.records.add(version_status=status, offset=offset, data_idx=slot, data_crc=data_crc)
    payload = message.SerializeToString()
    fields = struct.pack(">QQI", 5, 7, crc(payload))
    return golden_fixtures.engine_header(b"gDIm", 0, 0, fields) + payload


if __name__ == "__main__":
    sys.exit(golden_fixtures.run(__file__, {"cache_meta_saved.meta": saved_meta()}))
