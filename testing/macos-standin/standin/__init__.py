"""The macOS stand-in world: a JSON description of a Mac's disks and the stand-in programs that read and change it."""
import sys

# Each tool call is a fresh interpreter that would compile these modules again: they are kept
# compiled beside their sources even where the environment turns that off (an unwritable folder
# is passed over).
sys.dont_write_bytecode = False
