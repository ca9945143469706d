/* Until the storage volumes and the update manifest exist there is nothing to start: the caller
 * resets, and the boot mode, already set back to normal, makes the next boot a normal one. */
#include "update_boot.h"

void platform_boot_to_update(void) {
}
