/*
 * Reads the processor's instruction sets through CPUID, or through a replacement function, and
 * picks a cross-device copy mode. DetectCpuFeatures queries afresh on each call, and
 * ChooseCrossDeviceCopyMode takes the detected features as an argument and keeps no state. On
 * other processors the registers stay zero, so no feature is reported.
 */
#include "DesktopCapture/CpuFeatures.h"

#include <mutex>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace DesktopCapture {

namespace {

std::mutex &SeamLock() {
  static std::mutex lock;
  return lock;
}

CpuidFunction &Seam() {
  static CpuidFunction seam;
  return seam;
}

CpuidRegisters ProcessorCpuid(std::uint32_t leaf) {
  CpuidRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
  registers = {eax, ebx, ecx, edx};
#else
  (void)leaf;  // no x86 processor: no instruction set of interest
#endif
  return registers;
}

bool Bit(std::uint32_t value, unsigned bit) { return ((value >> bit) & 1u) != 0; }

}  // namespace

void SetCpuidForTesting(CpuidFunction cpuid) {
  std::lock_guard lock(SeamLock());
  Seam() = std::move(cpuid);
}

CpuFeatures DetectCpuFeatures() {
  // The function is copied under the lock and called after its release, so a replacement may
  // itself call SetCpuidForTesting without a deadlock.
  CpuidFunction cpuid;
  {
    std::lock_guard lock(SeamLock());
    cpuid = Seam();
  }
  if (!cpuid) cpuid = ProcessorCpuid;
  CpuFeatures features;
  const std::uint32_t highest = cpuid(0).eax;
  if (highest >= 1) {
    const CpuidRegisters leaf1 = cpuid(1);
    features.sse41 = Bit(leaf1.ecx, 19) ? 1 : 0;
    features.sse42 = Bit(leaf1.ecx, 20) ? 1 : 0;
    features.avx = Bit(leaf1.ecx, 28) ? 1 : 0;
  }
  if (highest >= 7) features.avx2 = Bit(cpuid(7).ebx, 5) ? 1 : 0;
  return features;
}

long ChooseCrossDeviceCopyMode(unsigned long cross_adapter_mode, long copy_mode_property, const CpuFeatures &cpu) {
  if (cross_adapter_mode == 2) return 100;
  // A property of 1 is not accepted, so with AVX2 present it ends in mode 4.
  if (copy_mode_property == 100 || (copy_mode_property >= 2 && copy_mode_property <= 5)) return copy_mode_property;
  if (cpu.avx2) return 4;
  if (cpu.sse41) return 3;
  return 2;
}

}  // namespace DesktopCapture
