#!/usr/bin/env bash
# Writes gpt_header, the 4096-byte start of every new virtual disk the daemon serves: a protective
# MBR, the GPT header and the first partition entries of one APFS partition over the disk. Made once
# with sgdisk (Debian's gdisk) on a sparse scratch disk, with fixed GUIDs so that the bytes are the
# same every time; the daemon checks the file by its MD5 (KextDevice's template digest).
set -euo pipefail
cd "$(dirname "$0")"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
truncate -s 1G "$scratch/disk"
sgdisk --clear \
  --disk-guid=6A1B4C2E-0F3D-4E5A-9B7C-1D2E3F405162 \
  --new=1:40:0 --typecode=1:7C3457EF-0000-11AA-AA11-00306543ECAC \
  --partition-guid=1:3C4D5E6F-7A8B-4C9D-8E0F-A1B2C3D4E5F6 --change-name=1:disk \
  "$scratch/disk" >/dev/null
head -c 4096 "$scratch/disk" >gpt_header
md5sum gpt_header
