#include <korvi-kext/userclient/call_dispatch.h>

#include <algorithm>
#include <vector>

namespace korvi::kext {
namespace {

struct DescriptorReleaser {
  void operator()(IOMemoryDescriptor* descriptor) const { descriptor->release(); }
};
using Descriptor = std::unique_ptr<IOMemoryDescriptor, DescriptorReleaser>;

// A descriptor output is written into this thread's scratch, all zeros, which then travels as the reply's
// structure and comes back through keepReplyBuffer once the reply was sent: a pop's batch is written once, in
// memory this thread touched before, instead of being copied into a fresh allocation for every call.
thread_local std::vector<uint8_t> tScratch;

std::vector<uint8_t> takeZeroedScratch(size_t length) {
  std::vector<uint8_t> scratch;
  scratch.swap(tScratch);
  if (scratch.size() < length) scratch.assign(length, 0);
  return scratch;
}

}  // namespace

wire::ReplyFrame serveCall(com_tolvern_korvibackup_userclient_v2& client, wire::CallFrame call) {
  wire::ReplyFrame reply;
  reply.callId = call.callId;
  reply.scalars.assign(call.scalarOutputCount, 0);
  const bool outputByDescriptor = call.structureOutputCapacity > kInlineStructureLimit;
  if (!outputByDescriptor) reply.structureOutput.assign(call.structureOutputCapacity, 0);

  IOExternalMethodArguments arguments;
  arguments.scalarInput = call.scalars.data();
  arguments.scalarInputCount = static_cast<uint32_t>(call.scalars.size());
  arguments.scalarOutput = reply.scalars.data();
  arguments.scalarOutputCount = call.scalarOutputCount;
  Descriptor input;
  Descriptor output;
  if (call.structureInput.size() > kInlineStructureLimit) {
    input.reset(
        IOMemoryDescriptor::withAddress(call.structureInput.data(), call.structureInput.size(), kIODirectionOut));
    if (!input) {
      reply.result = kIOReturnNoMemory;
      return reply;
    }
    arguments.structureInputDescriptor = input.get();
  } else {
    arguments.structureInput = call.structureInput.data();
    arguments.structureInputSize = static_cast<uint32_t>(call.structureInput.size());
  }
  std::vector<uint8_t> scratch;
  if (outputByDescriptor) {
    scratch = takeZeroedScratch(call.structureOutputCapacity);
    output.reset(IOMemoryDescriptor::withAddress(scratch.data(), call.structureOutputCapacity, kIODirectionIn));
    if (!output) {
      reply.result = kIOReturnNoMemory;
      return reply;
    }
    arguments.structureOutputDescriptor = output.get();
  } else {
    arguments.structureOutput = reply.structureOutput.data();
    arguments.structureOutputSize = call.structureOutputCapacity;
  }
  reply.result = client.externalMethod(call.selector, &arguments);
  if (output) {
    // A pop's 4 MiB batch mostly holds nothing: only what was written crosses the connection.
    scratch.resize(static_cast<size_t>(output->writtenEnd()));
    reply.structureOutput = std::move(scratch);
  }
  return reply;
}

void keepReplyBuffer(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() <= tScratch.size()) return;
  // Only the bytes a call wrote can be other than zero; those past them were cleared before it.
  std::fill(buffer.begin(), buffer.end(), 0);
  buffer.resize(buffer.capacity());
  tScratch.swap(buffer);
}

}  // namespace korvi::kext
