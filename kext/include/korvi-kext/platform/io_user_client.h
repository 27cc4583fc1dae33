// The kernel's user-client base: one connection of a user process to a service, created for the calling task
// (initWithTask), attached to and started on the service, and driven by selector through externalMethod. The
// base dispatch checks a call's counts and sizes against the dispatch record before it runs the function: a
// variable size (kIOUCVariableStructureSize) accepts any, a structure that came as a memory descriptor is
// measured by its length. A call without a record or with a record without a function is refused.
//
// A task here carries the credentials of the connected process, as the host read them from its socket; the
// task must outlive the user client's initWithTask call only. Calls may come from any number of threads; the
// base holds no lock of its own.
#pragma once

#include <korvi-kext/platform/io_memory_descriptor.h>
#include <korvi-kext/platform/io_return.h>
#include <korvi-kext/platform/io_service.h>

#include <sys/types.h>
#include <cstdint>

struct KernelTask {
  uid_t uid = 0;
  pid_t pid = 0;
};
using task_t = const KernelTask*;

inline constexpr const char* kIOClientPrivilegeAdministrator = "root";
inline constexpr uint32_t kIOUCVariableStructureSize = 0xffffffff;

// One call's arguments. Inline structures are the caller's bytes; structureOutputSize is the room given and,
// after the call, what the function wrote. Descriptors are borrowed for the call.
struct IOExternalMethodArguments {
  const uint64_t* scalarInput = nullptr;
  uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  uint32_t structureInputSize = 0;
  IOMemoryDescriptor* structureInputDescriptor = nullptr;
  uint64_t* scalarOutput = nullptr;
  uint32_t scalarOutputCount = 0;
  void* structureOutput = nullptr;
  uint32_t structureOutputSize = 0;
  IOMemoryDescriptor* structureOutputDescriptor = nullptr;
};

using IOExternalMethodAction = IOReturn (*)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
  IOExternalMethodAction function;
  uint32_t checkScalarInputCount;
  uint32_t checkStructureInputSize;
  uint32_t checkScalarOutputCount;
  uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
 public:
  virtual bool initWithTask(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties);
  // kIOReturnBadArgument for a call the record refuses, or when there is no record or function.
  virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                  IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                  void* reference = nullptr);
  // The connection closed by its process; the base does not support it.
  virtual IOReturn clientClose();
  // The process died or dropped its connection; the base treats it as a close.
  virtual IOReturn clientDied();

  // kIOReturnSuccess when `securityToken` (a task) holds the privilege, else kIOReturnNotPrivileged.
  static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName);

 protected:
  IOUserClient() = default;
};
