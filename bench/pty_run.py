#!/usr/bin/env python3
# Runs a program on a pseudo-terminal of a given size, as a person's terminal would hold it,
# and throws away what it draws; writes the program's pid to a file. For the bench scripts
# that put screen programs side by side.
#
# usage: bench/pty_run.py COLUMNS ROWS PIDFILE PROGRAM [ARGUMENT...]
import fcntl
import os
import pty
import struct
import sys
import termios


def main():
    columns, rows, pidfile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    argv = sys.argv[4:]
    pid, master = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        os.execvp(argv[0], argv)
    with open(pidfile, "w") as f:
        f.write(f"{pid}\n")
    while True:
        try:
            if not os.read(master, 65536):
                break
        except OSError:
            break
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if status else 0)


main()
