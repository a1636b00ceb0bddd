#pragma once
// The processor's instruction sets that choose the cross-device copy path,
// read with CPUID. Tests put their own CPUID in place of the processor's.
#include <cstdint>
#include <functional>

namespace DesktopCapture {

struct CpuFeatures {
  std::uint8_t sse41 = 0;
  std::uint8_t sse42 = 0;
  std::uint8_t avx = 0;
  std::uint8_t avx2 = 0;
};

// EAX, EBX, ECX, EDX of CPUID for a leaf (sub-leaf 0).
struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf)>;

// Leaf 1 ECX bits 19 (SSE4.1), 20 (SSE4.2) and 28 (AVX); leaf 7 EBX bit 5
// (AVX2); each only when leaf 0 reports the leaf as supported.
CpuFeatures DetectCpuFeatures();

// Replaces the processor's CPUID (an empty function restores it). For tests.
void SetCpuidForTesting(CpuidFunction cpuid);

// The cross-device copy mode when the encoder runs on another adapter: 100
// (Direct3D 12) when the encoder entry's cross-adapter mode is 2; else the
// "CrossDeviceTextureTransformCopyMode" property when it is 100 or 2 to 5;
// else by instruction set: 4 with AVX2, 3 with SSE4.1, otherwise 2.
long ChooseCrossDeviceCopyMode(unsigned long cross_adapter_mode, long copy_mode_property, const CpuFeatures &cpu);

}  // namespace DesktopCapture
