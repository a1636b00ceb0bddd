/* The driver-package installer the game-pad archive carries, built for the
 * simulated machine: it installs a package through newdev's
 * DiInstallDriverA, which the loader binds as it binds a DLL's imports. */
#include <stdint.h>

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef void (*farproc)(void);
typedef farproc (*import_resolver)(const char *module, const char *name);
typedef BOOL (*di_install_driver_fn)(void *parent, const char *inf_path, DWORD flags,
                                     BOOL *need_reboot);

enum {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_PROC_NOT_FOUND = 127,
  DRIVER_PACKAGE_FORCE = 0x4,
  DIIRFLAG_FORCE_INF = 0x2,
};

static di_install_driver_fn g_di_install_driver;

__attribute__((visibility("default"))) void zp_bind_imports(import_resolver resolve) {
  g_di_install_driver = (di_install_driver_fn)resolve("newdev.dll", "DiInstallDriverA");
}

/* Installs the package on the present devices it names. The installer
 * information (for Add/Remove Programs) is not kept. */
__attribute__((visibility("default"))) DWORD DriverPackageInstallA(const char *inf_path,
                                                                    DWORD flags,
                                                                    const void *installer_info,
                                                                    BOOL *need_reboot) {
  BOOL reboot = 0;
  (void)installer_info;
  if (inf_path == 0) return ERROR_INVALID_PARAMETER;
  if (g_di_install_driver == 0) return ERROR_PROC_NOT_FOUND;
  if (!g_di_install_driver(0, inf_path, (flags & DRIVER_PACKAGE_FORCE) ? DIIRFLAG_FORCE_INF : 0,
                           &reboot)) {
    return ERROR_INVALID_FUNCTION;
  }
  if (need_reboot != 0) *need_reboot = reboot;
  return ERROR_SUCCESS;
}
