"""The macOS stand-in world: a JSON description of a Mac's disks and the stand-in programs that read and change it."""
