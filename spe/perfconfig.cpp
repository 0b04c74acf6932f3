#include "spe/perfconfig.h"

namespace vespora {

std::ostream& operator<<(std::ostream& out, const PerfConfig& value) {
  out << std::hex << "0x" << value.config << ",0x" << value.config1 << ",0x" << value.config2;
  return out << std::dec;
}

}  // namespace vespora
