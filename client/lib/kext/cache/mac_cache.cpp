#include <korvi-daemon/kext/cache/mac_cache.h>

#include <cstdio>
#include <sstream>

bool Stat::equal(const Stat& other) const {
  return total_count == other.total_count && total_length == other.total_length && hit_count == other.hit_count &&
         hit_length == other.hit_length;
}

std::string Stat::toString() const {
  char text[160];
  std::snprintf(text, sizeof(text),
                "\t(total_count, total_length): (%d, %llu)\n\t(hit_count, hit_length): (%d, %llu)\n", total_count,
                static_cast<unsigned long long>(total_length), hit_count, static_cast<unsigned long long>(hit_length));
  return text;
}

bool CacheStat::equal(const CacheStat& other) const {
  return usage == other.usage && write_stat.equal(other.write_stat) && read_stat.equal(other.read_stat) &&
         update_stat.equal(other.update_stat);
}

std::string CacheStat::toString() const {
  std::ostringstream out;
  out << "write_stat:\n"
      << write_stat.toString() << "read_stat:\n"
      << read_stat.toString() << "update_stat:\n"
      << update_stat.toString() << "usage: " << usage << "\n"
      << "hit rate: ";
  if (read_stat.total_count == 0) {
    out << 0;
  } else {
    out << static_cast<double>(read_stat.hit_count) / read_stat.total_count;
  }
  out << "\n";
  return out.str();
}
