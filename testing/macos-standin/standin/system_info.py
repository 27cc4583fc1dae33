"""The machine's own facts: sysctl -n, sw_vers -productName, system_profiler SPHardwareDataType.
They come from the world's `system` member."""
import os
import sys

from standin import world as w

DEFAULTS = {"os_version": "14.2.1", "model": "Mac14,2", "serial": "C02STANDIN01", "architecture": "ARM64",
            "product_name": "macOS", "kernel_release": "23.2.0"}


def _system():
    with w.locked() as world:
        facts = dict(DEFAULTS)
        facts.update(world.get("system", {}))
    return facts


def _kernel_version(facts):
    """The Darwin kernel text; its release tag names the processor family (RELEASE_ARM64_T8103,
    RELEASE_X86_64)."""
    arch = facts["architecture"]
    tag = f"RELEASE_{arch}_T8103" if arch.upper().startswith("ARM") else f"RELEASE_{arch}"
    return (f"Darwin Kernel Version {facts['kernel_release']}: Wed Nov 15 21:53:34 PST 2023; "
            f"root:xnu-10002.61.3~2/{tag}")


def sysctl(args):
    """sysctl -n NAME: one value per line."""
    if len(args) < 2 or args[0] != "-n":
        raise w.Failure(1, stderr="sysctl: only -n NAME is stood in for\n")
    facts = _system()
    values = {"kern.osproductversion": facts["os_version"], "kern.version": _kernel_version(facts),
              "hw.model": facts["model"], "kern.hostname": facts.get("hostname", "")}
    for name in args[1:]:
        if name not in values:
            raise w.Failure(1, stderr=f"sysctl: unknown oid '{name}'\n")
        print(values[name])
    return 0


def sw_vers(args):
    facts = _system()
    fields = {"-productName": facts["product_name"], "-productVersion": facts["os_version"]}
    if len(args) != 1 or args[0] not in fields:
        raise w.Failure(1, stderr="sw_vers: only -productName and -productVersion are stood in for\n")
    print(fields[args[0]])
    return 0


def system_profiler(args):
    """system_profiler SPHardwareDataType: the hardware overview; other data types print nothing,
    as the real tool does for a type it does not know."""
    if args != ["SPHardwareDataType"]:
        return 0
    facts = _system()
    print("Hardware:\n")
    print("    Hardware Overview:\n")
    print("      Model Name: Mac")
    print(f"      Model Identifier: {facts['model']}")
    print(f"      Serial Number (system): {facts['serial']}")
    print("      Hardware UUID: 5A3C2E1F-0B4D-4C6E-8F7A-9B1C3D5E7F90")
    print("      Activation Lock Status: Disabled")
    print()
    return 0


PROGRAMS = {"sysctl": sysctl, "sw_vers": sw_vers, "system_profiler": system_profiler}


def main():
    w.run(sys.argv, PROGRAMS[os.path.basename(sys.argv[0])])
