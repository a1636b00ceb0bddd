/*
 * Sorts the exception being handled into an HRESULT by rethrowing it and catching it again by
 * type.
 */
#include "emulation/failure.hpp"

#include <exception>
#include <new>

namespace zp::capture::emulation {

HRESULT ResultOfCaughtException() noexcept {
  try {
    throw;
  } catch (const wil::ResultException &failure) {
    return failure.GetErrorCode();
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return static_cast<HRESULT>(0x8007023E);
  }
}

}  // namespace zp::capture::emulation
