/* What the files of the update module share. */
#pragma once

/* No component of the "/"-separated path is "..". */
bool update_path_has_no_parent_steps(const char* path);
