// The cache volume of image backups: an APFS volume named "Korvi_Backup_Reserved" in the root
// volume's container holding the virtual devices' caches and the dedup repository ("/dedup").
#pragma once

// Finds the volume by the UUID the settings store records (kept with its content), else adopts one
// of the current or the older name (emptied first: nothing records what is on it), else creates
// it; then mounts it, keeps it out of Spotlight and Time Machine and records its UUID, device
// identifier and mount path. 0, or -1 after one error line when no usable volume is recorded.
// Runs the system tools on the calling thread and pauses through the core time seam (up to five
// one-second pauses per phase); not meant to run twice at once.
int createDefaultSkipVolume();
