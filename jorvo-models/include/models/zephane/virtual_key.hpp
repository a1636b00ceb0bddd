/*
 * Gives keyboard events a key numbering of their own, which KeyboardInput carries as its keycode.
 * The numbers are not Windows virtual-key codes, although many names are alike: 13 is Escape here,
 * while Windows uses 13 for Enter, which is 6 in this list. Some runs are contiguous, so a code
 * can be computed: letters go from A at 44 to Z at 69, digits from D0 at 34 to D9 at 43,
 * number-pad digits from 74 to 83, and F1 to F24 from 90 to 113, which makes F5 90 + 4 = 94.
 */
#pragma once

#include <array>
#include <cstdint>

#include "jorvo/traits.hpp"

namespace models::zephane {

// Key codes of keyboard events, 0 to 172; u32 on the wire, one byte in memory.
// The injector translates them into the operating system's key codes.
#define ZP_VIRTUAL_KEY(KEY) \
  KEY(None, 0) KEY(Cancel, 1) KEY(Back, 2) KEY(Tab, 3) KEY(LineFeed, 4) KEY(Clear, 5) KEY(Enter, 6) KEY(Pause, 7) \
  KEY(CapsLock, 8) KEY(HangulMode, 9) KEY(JunjaMode, 10) KEY(FinalMode, 11) KEY(HanjaMode, 12) KEY(Escape, 13) \
  KEY(ImeConvert, 14) KEY(ImeNonConvert, 15) KEY(ImeAccept, 16) KEY(ImeModeChange, 17) KEY(Space, 18) KEY(PageUp, 19) \
  KEY(PageDown, 20) KEY(End, 21) KEY(Home, 22) KEY(Left, 23) KEY(UP, 24) KEY(Right, 25) KEY(Down, 26) KEY(Select, 27) \
  KEY(Print, 28) KEY(Execute, 29) KEY(PrintScreen, 30) KEY(Insert, 31) KEY(Delete, 32) KEY(Help, 33) KEY(D0, 34) KEY(D1, 35) \
  KEY(D2, 36) KEY(D3, 37) KEY(D4, 38) KEY(D5, 39) KEY(D6, 40) KEY(D7, 41) KEY(D8, 42) KEY(D9, 43) KEY(A, 44) KEY(B, 45) KEY(C, 46) \
  KEY(D, 47) KEY(E, 48) KEY(F, 49) KEY(G, 50) KEY(H, 51) KEY(I, 52) KEY(J, 53) KEY(K, 54) KEY(L, 55) KEY(M, 56) KEY(N, 57) KEY(O, 58) \
  KEY(P, 59) KEY(Q, 60) KEY(R, 61) KEY(S, 62) KEY(T, 63) KEY(U, 64) KEY(V, 65) KEY(W, 66) KEY(X, 67) KEY(Y, 68) KEY(Z, 69) \
  KEY(LWin, 70) KEY(RWin, 71) KEY(Apps, 72) KEY(Sleep, 73) KEY(NumPad0, 74) KEY(NumPad1, 75) KEY(NumPad2, 76) \
  KEY(NumPad3, 77) KEY(NumPad4, 78) KEY(NumPad5, 79) KEY(NumPad6, 80) KEY(NumPad7, 81) KEY(NumPad8, 82) KEY(NumPad9, 83) \
  KEY(Multiply, 84) KEY(Add, 85) KEY(Separator, 86) KEY(Subtract, 87) KEY(Decimal, 88) KEY(Divide, 89) KEY(F1, 90) \
  KEY(F2, 91) KEY(F3, 92) KEY(F4, 93) KEY(F5, 94) KEY(F6, 95) KEY(F7, 96) KEY(F8, 97) KEY(F9, 98) KEY(F10, 99) KEY(F11, 100) \
  KEY(F12, 101) KEY(F13, 102) KEY(F14, 103) KEY(F15, 104) KEY(F16, 105) KEY(F17, 106) KEY(F18, 107) KEY(F19, 108) KEY(F20, 109) \
  KEY(F21, 110) KEY(F22, 111) KEY(F23, 112) KEY(F24, 113) KEY(NumLock, 114) KEY(Scroll, 115) KEY(LeftShift, 116) \
  KEY(RightShift, 117) KEY(LeftCtrl, 118) KEY(RightCtrl, 119) KEY(LeftAlt, 120) KEY(RightAlt, 121) KEY(BrowserBack, 122) \
  KEY(BrowserForward, 123) KEY(BrowserRefresh, 124) KEY(BrowserStop, 125) KEY(BrowserSearch, 126) \
  KEY(BrowserFavorites, 127) KEY(BrowserHome, 128) KEY(VolumeMute, 129) KEY(VolumeDown, 130) KEY(VolumeUp, 131) \
  KEY(MediaNextTrack, 132) KEY(MediaPreviousTrack, 133) KEY(MediaStop, 134) KEY(MediaPlayPause, 135) \
  KEY(LaunchMail, 136) KEY(SelectMedia, 137) KEY(LaunchApplication1, 138) KEY(LaunchApplication2, 139) KEY(Oem1, 140) \
  KEY(OemPlus, 141) KEY(OemComma, 142) KEY(OemMinus, 143) KEY(OemPeriod, 144) KEY(Oem2, 145) KEY(Oem3, 146) \
  KEY(AbntC1, 147) KEY(AbntC2, 148) KEY(Oem4, 149) KEY(Oem5, 150) KEY(Oem6, 151) KEY(Oem7, 152) KEY(Oem8, 153) \
  KEY(Oem102, 154) KEY(ImeProcessed, 155) KEY(System, 156) KEY(OemAttn, 157) KEY(OemFinish, 158) KEY(OemCopy, 159) \
  KEY(OemAuto, 160) KEY(OemEnlw, 161) KEY(OemBackTab, 162) KEY(Attn, 163) KEY(CrSel, 164) KEY(ExSel, 165) \
  KEY(EraseEof, 166) KEY(Play, 167) KEY(Zoom, 168) KEY(NoName, 169) KEY(Pa1, 170) KEY(OemClear, 171) \
  KEY(DeadCharProcessed, 172)
// Both ends must agree on the numbers, so an existing key keeps its code and a new one goes behind
// 172. One byte ends at 255, which leaves room for 83 more. Shift, Ctrl and Alt exist only as left
// and right keys, for example LeftShift 116 and RightShift 117.
ZP_ENUM(VirtualKey, std::uint8_t, ZP_VIRTUAL_KEY)
#undef ZP_VIRTUAL_KEY

}  // namespace models::zephane
