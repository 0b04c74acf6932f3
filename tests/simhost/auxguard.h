// Catches the reader touching an AUX area while the SPE unit may write to it. While an event
// is enabled its area is kept inaccessible (the unit opens a window around each of its own
// writes); a read from it then faults, the fault is counted for that area and the area made
// readable, so the read goes on and the test can report it. A reader that copies only while
// the event is stopped never faults, whatever the timing, so a copy that could tear fails a
// test every time instead of now and then.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vespora::simhost::auxguard {

// Registers an area; -1 when every slot is taken (the area is then never guarded).
int add(uint8_t* area, size_t length);
// Forgets the area (leaving its protection as it is).
void remove(int slot);
// Enabled: nothing may read it. Disabled: readable and writable again.
void arm(int slot);
void disarm(int slot);
bool armed(int slot);
// Reads the guard caught so far.
uint64_t faults(int slot);

// Makes the area writable for the unit while it lives, when armed.
class WriteWindow {
 public:
  explicit WriteWindow(int slot);
  ~WriteWindow();
  WriteWindow(const WriteWindow&) = delete;
  WriteWindow& operator=(const WriteWindow&) = delete;

 private:
  int slot_;
  bool open_ = false;
};

}  // namespace vespora::simhost::auxguard
