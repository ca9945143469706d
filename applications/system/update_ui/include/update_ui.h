/* The update progress screen: while an update session downloads, verifies and unpacks a bundle,
 * it covers both displays on the System layer with the download's progress, a preparing notice or
 * the failure, takes every key, and Back cancels the download. It is no application of the loader:
 * a start-up hook follows the updater's update state and runs one screen per session on a thread
 * of its own ("UpdateUi"). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up hook (on the hook thread, once the updater runs): subscribes to the update state. */
void update_ui_startup(void);

#ifdef __cplusplus
}
#endif
