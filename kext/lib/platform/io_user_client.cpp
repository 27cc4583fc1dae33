#include <korvi-kext/platform/io_user_client.h>

#include <cstring>

namespace {

bool fits(uint32_t expected, uint32_t given) { return expected == kIOUCVariableStructureSize || expected == given; }

uint32_t sizeOf(const IOMemoryDescriptor* descriptor, uint32_t inlineSize) {
  return descriptor != nullptr ? static_cast<uint32_t>(descriptor->getLength()) : inlineSize;
}

}  // namespace

bool IOUserClient::initWithTask(task_t, void*, uint32_t, OSDictionary* properties) { return init(properties); }

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
  if (dispatch == nullptr || dispatch->function == nullptr || arguments == nullptr) return kIOReturnBadArgument;
  if (!fits(dispatch->checkScalarInputCount, arguments->scalarInputCount) ||
      !fits(dispatch->checkStructureInputSize,
            sizeOf(arguments->structureInputDescriptor, arguments->structureInputSize)) ||
      !fits(dispatch->checkScalarOutputCount, arguments->scalarOutputCount) ||
      !fits(dispatch->checkStructureOutputSize,
            sizeOf(arguments->structureOutputDescriptor, arguments->structureOutputSize))) {
    return kIOReturnBadArgument;
  }
  return dispatch->function(target != nullptr ? target : this, reference, arguments);
}

IOReturn IOUserClient::clientClose() { return kIOReturnUnsupported; }

IOReturn IOUserClient::clientDied() { return clientClose(); }

IOReturn IOUserClient::clientHasPrivilege(void* securityToken, const char* privilegeName) {
  const auto* task = static_cast<task_t>(securityToken);
  if (task == nullptr || privilegeName == nullptr) return kIOReturnNotPrivileged;
  if (std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) == 0 && task->uid == 0) return kIOReturnSuccess;
  return kIOReturnNotPrivileged;
}
