"""The built set-up tool: on a pseudo-terminal for the key wait, with piped input, and writing its
fixed path /opt/Orrelane/hostname.txt.

The tool always writes /opt/Orrelane/hostname.txt. Every run that may write runs in a private mount
namespace of its own, where a temporary folder of the test is bind-mounted over /opt; the machine's
/opt is never touched. Where such a namespace cannot be made, those tests are skipped.
"""

import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PROMPT = "Enter the hostname (Letters and Numbers only):"
REFUSAL = "Invalid input. Please use only letters and numbers."
PRESS_ANY_KEY = "Press any key to continue..."
KEY_PRESSED = "Key pressed. Program will now exit."
ZONE = os.environ.get("VT_KESKARIN_ZONE", "dyn.example.net")
FIXED_PATH = "/opt/Orrelane/hostname.txt"
WAIT = 20  # seconds; a bound on waiting for the program, never a measurement


def executable():
    path = os.environ.get("VT_KESKARIN_EXE")
    if not path:
        raise RuntimeError("VT_KESKARIN_EXE must name the built Keskarin executable")
    return path


def confirmation(label):
    return f"{label}.{ZONE} is your Hostname/Dynamic DNS Record"


class PrivateOpt:
    """A folder that stands in for /opt inside the tool's own mount namespace."""

    _probed = False
    _probe_result = None

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vt-keskarin-opt-")
        self.folder = os.path.join(self.root, "Orrelane")
        self.file = os.path.join(self.folder, "hostname.txt")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def make_folder(self):
        os.makedirs(self.folder, exist_ok=True)

    def write(self, content):
        self.make_folder()
        with open(self.file, "wb") as f:
            f.write(content)

    def read(self):
        with open(self.file, "rb") as f:
            return f.read()

    def argv(self, program):
        # The bind mount must succeed before the program starts, or the program is not started.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /opt && exec "$2"', "sh", self.root, program]

    def argv_on_full_disk(self, program, earlier=None):
        """The program with /opt/Orrelane on a small file system of its own that is full: it holds
        hostname.txt with `earlier` (none when None) and a filler that takes all the rest. What
        the file holds afterwards is kept for after_full_disk()."""
        setup = ('mount --bind "$1" /opt && mkdir -p /opt/Orrelane && '
                 'mount -t tmpfs -o size=64k tmpfs /opt/Orrelane && ')
        if earlier is not None:
            setup += 'printf %s "$3" > /opt/Orrelane/hostname.txt && '
        setup += ('{ cat /dev/zero > /opt/Orrelane/filler 2>/dev/null; true; } && '
                  '"$2"; code=$?; '
                  'if [ -e /opt/Orrelane/hostname.txt ]; then '
                  'cat /opt/Orrelane/hostname.txt > "$1/after"; fi; exit $code')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", setup, "sh",
                self.root, program, earlier or ""]

    def after_full_disk(self):
        """The file's content at the end of a run on the full disk; None when there was none."""
        try:
            with open(os.path.join(self.root, "after"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    @classmethod
    def unavailable_reason(cls):
        """Why no private /opt can be made here, or None when it can."""
        if not cls._probed:
            cls._probe_result = cls._probe()
            cls._probed = True
        return cls._probe_result

    @classmethod
    def _probe(cls):
        if shutil.which("unshare") is None:
            return "unshare (util-linux) is not installed"
        if not os.path.isdir("/opt"):
            return "there is no /opt to cover"
        opt = cls()
        try:
            marker = os.path.join(opt.root, "marker")
            open(marker, "w").close()
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$1" /opt && test -f /opt/marker', "sh", opt.root]
            result = subprocess.run(argv, capture_output=True, text=True)
            if result.returncode != 0:
                return ("a private mount namespace with /opt covered cannot be made here "
                        f"(needs CAP_SYS_ADMIN): {result.stderr.strip()}")
            return None
        finally:
            opt.close()


def run_piped(argv, stdin_bytes):
    result = subprocess.run(argv, input=stdin_bytes, capture_output=True, timeout=WAIT)
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


class Terminal:
    """The program with a pseudo-terminal as standard input and output."""

    def __init__(self, argv):
        self.master, slave = os.openpty()
        self.output = b""
        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                        start_new_session=True, close_fds=True)
        os.close(slave)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.close(self.master)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # the last holder of the terminal has gone
            return False
        self.output += chunk
        return bool(chunk)

    def wait_for(self, text):
        deadline = time.monotonic() + WAIT
        while text.encode() not in self.output:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} in {self.output!r}")
            self._read_some(0.1)

    def wait_for_key_mode(self):
        """Waits until the program reads single keys, so that the terminal does not echo them."""
        deadline = time.monotonic() + WAIT
        while termios.tcgetattr(self.master)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise AssertionError("the program never switched the terminal to key input")
            time.sleep(0.01)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self):
        code = self.process.wait(WAIT)
        while self._read_some(0.2):
            pass
        return code, self.output.decode("utf-8"), self.process.stderr.read().decode("utf-8")


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.opt = PrivateOpt()
        self.addCleanup(self.opt.close)

    def require_private_opt(self):
        reason = PrivateOpt.unavailable_reason()
        if reason:
            self.skipTest(reason)


class KeyWaitOnATerminal(ToolTest):
    def run_to_key(self, key):
        self.require_private_opt()
        self.opt.make_folder()
        terminal = Terminal(self.opt.argv(executable()))
        self.addCleanup(terminal.close)
        terminal.wait_for(PROMPT)
        terminal.type("MyHost42\r")
        terminal.wait_for(PRESS_ANY_KEY)
        terminal.wait_for_key_mode()
        terminal.type(key)
        code, output, errors = terminal.finish()
        self.assertEqual(code, 0, output + errors)
        self.assertEqual(self.opt.read(), b"MyHost42")
        self.assertIn(confirmation("MyHost42"), output)
        # The terminal's own modes are back once the program has gone.
        attributes = termios.tcgetattr(terminal.master)
        self.assertTrue(attributes[3] & termios.ICANON and attributes[3] & termios.ECHO)
        self.assertTrue(attributes[0] & termios.ICRNL)
        return output

    def test_the_x_key_is_echoed_directly_before_the_last_line(self):
        output = self.run_to_key("x")
        # Lines end in CR LF, which the terminal shows as CR CR LF.
        self.assertRegex(output, re.escape(PRESS_ANY_KEY) + r"\r+\nx" + re.escape(KEY_PRESSED) +
                         r"\r+\n$")
        self.assertEqual(output.count("x" + KEY_PRESSED), 1)

    def test_enter_returns_the_cursor_so_the_last_line_stands_alone(self):
        output = self.run_to_key("\r")
        self.assertRegex(output, re.escape(PRESS_ANY_KEY) + r"\r+\n\r" + re.escape(KEY_PRESSED) +
                         r"\r+\n$")


class PipedInput(ToolTest):
    def test_input_that_ends_before_a_valid_line_gives_exit_code_one(self):
        stdin = b"not valid\nnot-valid-either"
        if PrivateOpt.unavailable_reason():
            # Without a valid line the tool never reaches the file, so it may run as it is.
            argv = [executable()]
        else:
            self.opt.write(b"Earlier")
            argv = self.opt.argv(executable())
        code, output, errors = run_piped(argv, stdin)
        self.assertEqual(code, 1)
        self.assertEqual(output, f"{PROMPT}\r\n{REFUSAL}\r\n{REFUSAL}\r\n")
        self.assertEqual(errors, "Standard input ended before a valid hostname was entered; "
                                 f"'{FIXED_PATH}' was not changed.\r\n")
        if not PrivateOpt.unavailable_reason():
            self.assertEqual(self.opt.read(), b"Earlier")

    def test_without_a_console_the_run_ends_as_after_a_key(self):
        self.require_private_opt()
        self.opt.write(b"AMuchLongerEarlierLabel")
        code, output, errors = run_piped(self.opt.argv(executable()), b"bad label\r\nShort\r\n")
        self.assertEqual(code, 0, errors)
        self.assertEqual(output, f"{PROMPT}\r\n{REFUSAL}\r\n{confirmation('Short')}\r\n"
                                 f"{PRESS_ANY_KEY}\r\n{KEY_PRESSED}\r\n")
        self.assertEqual(errors, "")
        self.assertEqual(self.opt.read(), b"Short")

    def test_a_missing_folder_is_not_created(self):
        self.require_private_opt()
        code, output, errors = run_piped(self.opt.argv(executable()), b"MyHost\n")
        self.assertEqual(code, 1)
        self.assertEqual(output, f"{PROMPT}\r\n")
        self.assertEqual(errors, f"The hostname could not be written to '{FIXED_PATH}': "
                                 f"Could not find a part of the path '{FIXED_PATH}'.\r\n")
        self.assertFalse(os.path.exists(self.opt.folder))

    def test_a_file_that_another_process_holds_is_left_alone(self):
        self.require_private_opt()
        # A record lock of another process, as a writer (or the service reading) holds it.
        for lock in (fcntl.LOCK_EX, fcntl.LOCK_SH):
            with self.subTest(lock="write" if lock == fcntl.LOCK_EX else "read"):
                self.opt.write(b"Earlier")
                holder = subprocess.Popen(
                    [sys.executable, "-c",
                     "import fcntl, os, sys\n"
                     "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                     "fcntl.lockf(fd, int(sys.argv[2]) | fcntl.LOCK_NB)\n"
                     "print('held', flush=True)\n"
                     "sys.stdin.read()\n",
                     self.opt.file, str(lock)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline(), "held\n")
                    code, output, errors = run_piped(self.opt.argv(executable()), b"MyHost\n")
                finally:
                    holder.stdin.close()
                    holder.wait(WAIT)
                    holder.stdout.close()
                self.assertEqual(code, 1)
                self.assertEqual(output, f"{PROMPT}\r\n")
                self.assertEqual(
                    errors, f"The hostname could not be written to '{FIXED_PATH}': The process "
                            f"cannot access the file '{FIXED_PATH}' because it is being used by "
                            "another process.\r\n")
                self.assertEqual(self.opt.read(), b"Earlier")


class HostileTarget(ToolTest):
    """The tool runs with administrator rights: it writes a regular file or none at all."""

    def refusal(self, cause):
        return f"The hostname could not be written to '{FIXED_PATH}': {cause}\r\n"

    def run_tool(self, argv, label=b"MyHost"):
        code, output, errors = run_piped(argv, label + b"\n")  # bounded: a hang fails the test
        self.assertEqual(code, 1, output + errors)
        self.assertEqual(output, f"{PROMPT}\r\n")
        return errors

    def test_a_link_in_the_files_place_is_not_written_through(self):
        self.require_private_opt()
        self.opt.make_folder()
        target = os.path.join(self.opt.root, "target.txt")
        with open(target, "wb") as f:
            f.write(b"untouched")
        nowhere = os.path.join(self.opt.root, "nowhere.txt")
        for pointing_at in (target, nowhere):
            with self.subTest(link_to=os.path.basename(pointing_at)):
                os.symlink(pointing_at, self.opt.file)
                errors = self.run_tool(self.opt.argv(executable()))
                self.assertEqual(errors, self.refusal(
                    f"The path '{FIXED_PATH}' is a symbolic link, not a regular file."))
                self.assertEqual(os.readlink(self.opt.file), pointing_at)
                os.remove(self.opt.file)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"untouched")
        self.assertFalse(os.path.lexists(nowhere))

    def test_a_fifo_or_a_folder_in_the_files_place_is_refused_without_waiting(self):
        self.require_private_opt()
        self.opt.make_folder()
        for make, what in ((os.mkfifo, "a FIFO"), (os.mkdir, "a directory")):
            with self.subTest(what=what):
                make(self.opt.file)
                errors = self.run_tool(self.opt.argv(executable()))
                self.assertEqual(errors, self.refusal(
                    f"The path '{FIXED_PATH}' is {what}, not a regular file."))
                if what == "a directory":
                    self.assertEqual(os.listdir(self.opt.file), [])
                    os.rmdir(self.opt.file)
                else:
                    os.remove(self.opt.file)

    def test_a_write_that_fails_on_a_full_disk_keeps_the_old_label(self):
        self.require_private_opt()
        label = b"b" * 6000
        no_space = f"No space left on device : '{FIXED_PATH}'"
        for earlier in (b"oldlabel", None):
            with self.subTest(earlier=earlier):
                after = os.path.join(self.opt.root, "after")
                if os.path.exists(after):
                    os.remove(after)
                argv = self.opt.argv_on_full_disk(
                    executable(), None if earlier is None else earlier.decode())
                errors = self.run_tool(argv, label)
                self.assertEqual(errors, self.refusal(no_space))
                self.assertEqual(self.opt.after_full_disk(), earlier)


if __name__ == "__main__":
    unittest.main()
