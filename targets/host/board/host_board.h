/* The simulated board as a whole: its data folder (the state that survives a restart) and what
 * a reset does to the process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The folder holding the board's state; empty until set. */
const char* host_board_data_dir(void);
void host_board_set_data_dir(const char* path);

/* Remembers the command line, so that a reset can start the firmware again. */
void host_board_set_command_line(int argc, char** argv);

/* A reset restarts the firmware: by default the process executes itself again with the same
 * command line. Tests replace this with their own handler (which must not return). */
void host_board_set_reset_handler(void (*handler)(void));
void host_board_reset(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
