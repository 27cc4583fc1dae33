// Another user for the programs a test starts: the ids the program's process takes before it runs, so
// that what the program reaches is checked against that user's rights, not the test's (root). A plain
// value; starting as another user needs a privileged test program.
#pragma once

namespace korvi::ui::testing {

struct RunAsUser {
  unsigned uid = 0;
  // Its only group: no supplementary groups.
  unsigned gid = 0;
};

}  // namespace korvi::ui::testing
