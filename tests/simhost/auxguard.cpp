#include "tests/simhost/auxguard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

namespace vespora::simhost::auxguard {

namespace {

// Every event of a test process fits: slots are given back when a driver goes away.
constexpr int kSlots = 1024;

struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> faults{0};
};

Slot slots[kSlots];
std::mutex slotsMutex;  // add and remove only; the handler reads the atomics
struct sigaction previous;
std::once_flag installed;

// Signal handler: only atomics and mprotect. A fault outside every armed area is not ours:
// it goes to whoever handled SIGSEGV before (a sanitizer, or the default action).
void onFault(int signal, siginfo_t* info, void* context) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    const size_t length = slot.length.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= length) continue;
    if (!slot.armed.load(std::memory_order_acquire)) break;
    slot.faults.fetch_add(1, std::memory_order_relaxed);
    (void)mprotect(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: the faulting instruction runs again and ends the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(SIGSEGV, &fallback, nullptr);
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = &onFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGSEGV, &action, &previous);
}

bool valid(int slot) { return slot >= 0 && slot < kSlots; }

void protect(int slot, int protection) {
  Slot& s = slots[slot];
  (void)mprotect(reinterpret_cast<void*>(s.start.load()), s.length.load(), protection);
}

}  // namespace

int add(uint8_t* area, size_t length) {
  std::call_once(installed, install);
  std::lock_guard<std::mutex> lock(slotsMutex);
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (s.start.load() != 0) continue;
    s.armed.store(false);
    s.faults.store(0);
    s.length.store(length, std::memory_order_release);
    s.start.store(reinterpret_cast<uintptr_t>(area), std::memory_order_release);
    return i;
  }
  return -1;
}

void remove(int slot) {
  if (!valid(slot)) return;
  std::lock_guard<std::mutex> lock(slotsMutex);
  slots[slot].armed.store(false);
  slots[slot].start.store(0, std::memory_order_release);
}

void arm(int slot) {
  if (!valid(slot) || slots[slot].armed.load()) return;
  slots[slot].armed.store(true, std::memory_order_release);
  protect(slot, PROT_NONE);
}

void disarm(int slot) {
  if (!valid(slot) || !slots[slot].armed.load()) return;
  protect(slot, PROT_READ | PROT_WRITE);
  slots[slot].armed.store(false, std::memory_order_release);
}

bool armed(int slot) { return valid(slot) && slots[slot].armed.load(); }

uint64_t faults(int slot) { return valid(slot) ? slots[slot].faults.load() : 0; }

WriteWindow::WriteWindow(int slot) : slot_(slot) {
  if (!armed(slot_)) return;
  protect(slot_, PROT_READ | PROT_WRITE);
  open_ = true;
}

WriteWindow::~WriteWindow() {
  if (open_ && armed(slot_)) protect(slot_, PROT_NONE);
}

}  // namespace vespora::simhost::auxguard
