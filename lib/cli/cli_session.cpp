/* Which sessions are local: the sessions a person holds at the device itself. The table is small
 * and only touched between kernel calls, so a critical section guards it. */
#include "cli.h"

namespace {

/* More than the terminal and every session the command-line port serves at once. */
constexpr size_t kLocalSessionsMax = 16;
const PipeSide* g_local[kLocalSessionsMax];

} // namespace

void cli_session_set_local(const PipeSide* session, bool local) {
    tizo_check(session);
    TizoCriticalSection guard;
    for(auto& slot : g_local) {
        if(slot == session) slot = nullptr;
    }
    if(!local) return;
    for(auto& slot : g_local) {
        if(!slot) {
            slot = session;
            return;
        }
    }
    tizo_crash("Too many local sessions");
}

bool cli_session_is_local(const PipeSide* session) {
    if(!session) return false;
    TizoCriticalSection guard;
    for(const PipeSide* slot : g_local) {
        if(slot == session) return true;
    }
    return false;
}
