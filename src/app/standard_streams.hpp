// Descriptors 0, 1 and 2 kept taken, so that nothing the daemon opens lands on one of them.
#pragma once

namespace flowscribe::app {

// Opens /dev/null (read and write) in place of each of standard input, output and error that is
// closed, lowest first, so that the event socket or the log can never become one of them: a log
// on descriptor 1 would receive the console's messages, a socket there the event lines. Call it
// before anything else is opened. Returns nothing; when /dev/null cannot be opened the
// descriptor stays closed and start-up carries on.
void keep_standard_streams_open();

}  // namespace flowscribe::app
