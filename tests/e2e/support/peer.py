"""Lifecycle shared by the peer fixtures (smtp-sink, Dovecot, Postfix).

PeerFixture: a context manager around start/stop; a failed start and the end of the block both
stop the peer and remove its temporary folder. SpawnedPeer adds what the peers we run as one child
process share: starting on a leased loopback address, with another address when a foreign process
takes the port first, in a network namespace of its own when the port is taken on every loopback
address, and stopping the process and releasing the lease and the namespace together.
"""
import sys

from .net import PeerUnavailable, lease_loopback_address, wait_port
from .tools import remove_folder, spawn, stop_process


class PeerFixture:
    """Subclasses define start() (answers self), stop() and log_path; folder_attribute names the
    attribute holding the peer's temporary folder (None until made)."""

    folder_attribute = "root"

    def log_tail(self, count=30):
        """The last count lines of the peer's log (self.log_path); "" when there is none yet."""
        try:
            with open(self.log_path, "rb") as f:
                return "".join(f.read().decode("latin-1").splitlines(True)[-count:])
        except (OSError, TypeError):  # TypeError: no folder yet
            return ""

    def close(self):
        self.stop()
        remove_folder(getattr(self, self.folder_attribute))

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False


class SpawnedPeer(PeerFixture):
    """Uses self.port and self.preferred (the wanted address); sets self.address, self.lease (on
    loopback) or self.namespace (the NetNamespace it runs in), and self.process. launch functions
    start the process with self.spawn, so that it runs where self.address is."""

    lease = None
    namespace = None

    def spawn(self, argv, **kwargs):
        """Starts the peer's process (tools.spawn), inside its namespace when it has one."""
        if self.namespace is not None:
            argv = self.namespace.command(argv)
        return spawn(argv, **kwargs)

    def _start_leased(self, launch, timeout):
        """Calls launch() (after self.address is set; answers the child process) until the port
        answers, on up to three addresses. Answers True once it does; False leaves nothing running."""
        for attempt in range(3):
            try:
                self.lease = lease_loopback_address(self.port, self.preferred)
            except PeerUnavailable as busy:
                return self._start_in_namespace(launch, timeout, busy)
            self.address = self.lease.address
            self.process = launch()
            if wait_port(self.address, self.port, timeout=timeout, process=self.process):
                return True
            stop_process(self.process)
            self.process = None
            self.lease.release()
            self.lease = None
        return False

    def _start_in_namespace(self, launch, timeout, busy):
        """The fixed port cannot be had on loopback (a system daemon listens on every address):
        the peer listens in a network namespace made for it, which only this machine reaches,
        through its veth pair. Without one the test is skipped, with both reasons."""
        from .netns import NetNamespace  # netns builds on this module
        namespace = NetNamespace()
        try:
            namespace.start()
        except PeerUnavailable as e:
            raise PeerUnavailable("%s; nor can it run in a network namespace: %s" % (busy, e))
        except BaseException:
            namespace.stop()  # half made: its pair and the namespace go at once
            raise
        self.namespace = namespace
        self.address = namespace.client_address
        print("%s: %s; running in network namespace %s on %s:%d"
              % (type(self).__name__, busy, namespace.name, self.address, self.port), file=sys.stderr)
        self.process = launch()
        if wait_port(self.address, self.port, timeout=timeout, process=self.process):
            return True
        self.stop()
        return False

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
        if self.lease is not None:
            self.lease.release()
            self.lease = None
        if self.namespace is not None:
            self.namespace.stop()
            self.namespace = None
