"""Package of the local cloud stand-in used by the tests."""
