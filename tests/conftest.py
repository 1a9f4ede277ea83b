"""Settings every Python suite shares."""

import signal

# A run started in the background by a non-interactive shell inherits an
# ignored SIGINT, and Python then leaves Ctrl-C ignored: the suites that stop
# long work with Ctrl-C need Python's own handler, in this process and in the
# children it starts (an ignored signal stays ignored across exec).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
