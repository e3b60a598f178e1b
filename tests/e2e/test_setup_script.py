#!/usr/bin/env python3
"""scripts/setup.sh never touches a service the machine already has.

The script runs against stand-ins for apt-get, dpkg, dpkg-query, systemctl, update-rc.d and the
init scripts, which only record how they were called, in a private mount namespace whose
/etc/init.d, /usr/sbin and /run are folders of the test: nothing of the real machine is
installed, stopped or disabled, and its own policy-rc.d is never seen. Checked for each case:
which packages it installs, every call that could change a service, what the policy it puts in
place answers while apt-get runs, and that the policy is gone (or the machine's one unchanged)
afterwards.
"""
import os
import shutil
import subprocess
import tempfile

from support.testing import TestCase, main

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup.sh")

# What `dpkg -L` lists for the daemon packages (their units, templates and init scripts).
PACKAGE_FILES = {
    "postfix": ["/etc/init.d/postfix", "/lib/systemd/system/postfix-resolvconf.path",
                "/lib/systemd/system/postfix-resolvconf.service", "/lib/systemd/system/postfix.service",
                "/lib/systemd/system/postfix@.service", "/usr/sbin/smtp-sink"],
    "dovecot-core": ["/etc/init.d/dovecot", "/lib/systemd/system/dovecot.service",
                     "/lib/systemd/system/dovecot.socket", "/usr/sbin/dovecot"],
    "dovecot-pop3d": ["/usr/lib/dovecot/pop3"],
}

# One program under every name the script may call: it records its name and arguments, one
# line a call (a shell script: the set-up script calls it dozens of times).
FAKE = """#!/bin/sh
name=$(basename "$0")
case "$name" in
  dpkg-query)
    for last; do :; done
    case " $FAKE_MISSING " in *" $last "*) ;; *) printf 'install ok installed' ;; esac
    exit 0 ;;
  dpkg)
    if [ "$1" = -L ]; then cat "$FAKE_FILES/$2" 2>/dev/null; fi
    exit 0 ;;
  debconf-set-selections)
    cat >/dev/null
    exit 0 ;;
  apt-get)
    case " $* " in *" -s "*)
      for p in $FAKE_REMOVALS; do echo "Remv $p [1.0]"; done
      exit 0 ;;
    esac ;;
esac
echo "$name $*" >>"$FAKE_LOG"
if [ "$name" = apt-get ] && [ "$1" = install ]; then
  # What a package's maintainer script would be told when it asks to start its daemon.
  verdicts=policy
  for unit in postfix.service dovecot dbus.service; do
    if [ -e /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d "$unit" start; v=$?; else v=none; fi
    verdicts="$verdicts $unit=$v"
  done
  echo "$verdicts" >>"$FAKE_LOG"
fi
"""

INIT_SCRIPT = """#!/bin/sh
echo "/etc/init.d/$(basename "$0") $*" >>"$FAKE_LOG"
"""

MACHINE_POLICY = "#!/bin/sh\n# the machine's own\nexit 101\n"


class SetupScript(TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a private mount namespace needs root")
        if shutil.which("unshare") is None:
            self.skipTest("unshare (util-linux) is not installed")
        self.folder = tempfile.mkdtemp(prefix="tovenmarsh_setup_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.bin, self.init_d, self.sbin, self.files = (os.path.join(self.folder, n)
                                                        for n in ("bin", "init.d", "sbin", "files"))
        for folder in (self.bin, self.init_d, self.sbin, self.files):
            os.mkdir(folder)
        for package, paths in PACKAGE_FILES.items():
            self.write(os.path.join(self.files, package), "".join(p + "\n" for p in paths))
        self.write(os.path.join(self.folder, "fake"), FAKE)
        for name in ("apt-get", "dpkg", "dpkg-query", "systemctl", "update-rc.d", "debconf-set-selections"):
            os.symlink(os.path.join(self.folder, "fake"), os.path.join(self.bin, name))
        for script in ("postfix", "dovecot"):
            self.write(os.path.join(self.init_d, script), INIT_SCRIPT)

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_setup(self, args, missing, removals=(), systemd=False, machine_policy=False):
        """Runs setup.sh in its private namespace; answers (exit code, recorded calls (each a list
        of words; after an install, ["policy", "unit=exit code", ...]), the policy-rc.d left behind
        or None, standard error)."""
        log = os.path.join(self.folder, "log")
        policy_path = os.path.join(self.sbin, "policy-rc.d")
        for path in (log, policy_path):
            if os.path.exists(path):
                os.remove(path)
        if machine_policy:
            self.write(policy_path, MACHINE_POLICY)
        inner = ("mount --bind {init_d} /etc/init.d && mount --bind {sbin} /usr/sbin && "
                 "mount -t tmpfs tmpfs /run && {systemd} exec bash {setup} {args}").format(
            init_d=self.init_d, sbin=self.sbin, setup=SETUP, args=" ".join(args),
            systemd="mkdir -p /run/systemd/system &&" if systemd else "")
        env = dict(os.environ, PATH="%s:/usr/bin:/bin" % self.bin, FAKE_LOG=log,
                   FAKE_MISSING=" ".join(missing), FAKE_REMOVALS=" ".join(removals),
                   FAKE_FILES=self.files)
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", inner],
                              env=env, capture_output=True, timeout=60)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = [line.split() for line in f]
        policy = None
        if os.path.exists(policy_path):
            with open(policy_path) as f:
                policy = f.read()
        return done.returncode, calls, policy, done.stderr.decode("latin-1")

    def test_only_what_this_run_installs_is_kept_from_starting(self):
        dovecot_now = ["dovecot-core", "dovecot-pop3d"]
        daemons_now = ["postfix"] + dovecot_now
        ours = {"postfix.service": 101, "dovecot": 101, "dbus.service": 0}
        theirs = {"postfix.service": 101, "dovecot": 101, "dbus.service": 101}
        cases = [
            # name, arguments, packages missing, apt-get removals, systemd running, machine's
            # own policy, exit code, packages installed, what the policy answered, service calls
            ("Postfix and Dovecot there before", [], [], [], True, False, 0, None, None, []),
            ("Dovecot installed now, no systemd", [], dovecot_now, [], False, False, 0, dovecot_now, ours,
             [["systemctl", "--root=/", "disable", "dovecot.service", "dovecot.socket"],
              ["/etc/init.d/dovecot", "stop"], ["update-rc.d", "dovecot", "disable"]]),
            ("Dovecot installed now, systemd", [], dovecot_now, [], True, False, 0, dovecot_now, ours,
             [["systemctl", "disable", "--now", "dovecot.service", "dovecot.socket"],
              ["update-rc.d", "dovecot", "disable"]]),
            ("both installed now under the machine's policy", [], daemons_now, [], False, True, 0, daemons_now,
             theirs,
             [["systemctl", "--root=/", "disable", "postfix-resolvconf.path", "postfix-resolvconf.service",
               "postfix.service"],
              ["/etc/init.d/postfix", "stop"], ["update-rc.d", "postfix", "disable"],
              ["systemctl", "--root=/", "disable", "dovecot.service", "dovecot.socket"],
              ["/etc/init.d/dovecot", "stop"], ["update-rc.d", "dovecot", "disable"]]),
            ("the run command", ["run"], ["g++"] + daemons_now, [], True, False, 0, ["g++"], ours, []),
            ("apt-get would remove another mail server", [], ["postfix"], ["exim4-daemon-light"], True, False,
             1, None, None, []),
        ]
        for name, args, missing, removals, systemd, machine_policy, code, installs, verdicts, services in cases:
            with self.subTest(name):
                rc, calls, policy, stderr = self.run_setup(args, missing, removals, systemd, machine_policy)
                self.assertEqual(rc, code, (calls, stderr))
                install = [i for i, c in enumerate(calls) if c[:2] == ["apt-get", "install"]]
                if installs is None:
                    self.assertEqual(install, [])
                else:
                    self.assertEqual(len(install), 1, calls)
                    words = calls[install[0]]
                    self.assertEqual(sorted(w for w in words[2:] if not w.startswith("-")), sorted(installs))
                    self.assertIn("--no-remove", words)
                    answered = dict(w.split("=") for w in calls[install[0] + 1][1:])
                    self.assertEqual(answered, {unit: str(code) for unit, code in verdicts.items()})
                service_calls = [c for c in calls if c[0] not in ("apt-get", "policy")]
                self.assertEqual(service_calls, services)
                # A policy put in place for the install is gone; the machine's own is unchanged.
                self.assertEqual(policy, MACHINE_POLICY if machine_policy else None)
                if removals:
                    self.assertIn(removals[0], stderr)


if __name__ == "__main__":
    main()
