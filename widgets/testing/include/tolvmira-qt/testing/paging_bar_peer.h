// What tests of the paging bar reach inside it: the five page buttons between the arrows, left to right.
#pragma once

#include <cstddef>

#include <tolvmira-qt/controls/tolv_paging_bar.h>

class TolvPagingBarPeer {
 public:
  static TolvButton* pageButton(const TolvPagingBar& bar, int index) {
    return bar.pageButtons_.at(static_cast<std::size_t>(index));
  }
};
