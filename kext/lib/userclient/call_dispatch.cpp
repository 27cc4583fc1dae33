#include <korvi-kext/userclient/call_dispatch.h>

namespace korvi::kext {
namespace {

struct DescriptorReleaser {
  void operator()(IOMemoryDescriptor* descriptor) const { descriptor->release(); }
};
using Descriptor = std::unique_ptr<IOMemoryDescriptor, DescriptorReleaser>;

}  // namespace

wire::ReplyFrame serveCall(com_tolvern_korvibackup_userclient_v2& client, wire::CallFrame call) {
  wire::ReplyFrame reply;
  reply.callId = call.callId;
  reply.scalars.assign(call.scalarOutputCount, 0);
  reply.structureOutput.assign(call.structureOutputCapacity, 0);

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
  if (call.structureOutputCapacity > kInlineStructureLimit) {
    output.reset(
        IOMemoryDescriptor::withAddress(reply.structureOutput.data(), reply.structureOutput.size(), kIODirectionIn));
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
  // A pop's 4 MiB batch mostly holds nothing: only what was written crosses the connection.
  if (output) reply.structureOutput.resize(output->writtenEnd());
  return reply;
}

}  // namespace korvi::kext
