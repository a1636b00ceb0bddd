#pragma once
// The error-report hook is installed when the library is loaded.

namespace zp::abi {

// True while the hook is the process's terminate handler.
bool error_hook_installed() noexcept;

}  // namespace zp::abi
