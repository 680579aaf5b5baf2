"""The slow or stalled dependencies of the fault tests, each a process of its
own on a free loopback port, ended (and resumed first, if paused) by stop():

- AuthStub: bench/auth_stub, accepts every token after a fixed delay and
  counts the checks it was asked for;
- DelayProxy: tests/faults/delay_proxy.py in front of the harness's MariaDB,
  which can hold every chunk a while or stall completely;
- PrivateRedis: a redis-server of the test's own (no password, no
  persistence) that can be stopped with SIGSTOP, so the harness's Redis is
  never paused.
"""
import os
import re
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _first_line(proc, what, timeout=20):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline() if ready else ""
    if not line:
        proc.kill()
        proc.wait()
        raise RuntimeError("%s did not come up" % what)
    return line


class AuthStub:
    def __init__(self, binary, delay_ms):
        self.proc = subprocess.Popen([binary, "0", str(delay_ms)], stdout=subprocess.PIPE, text=True)
        self.port = int(_first_line(self.proc, "auth_stub").split()[-1])
        self.url = "http://127.0.0.1:%d/auth" % self.port

    def requests(self):
        """Token checks the stub has read so far."""
        self.proc.send_signal(signal.SIGUSR1)
        line = _first_line(self.proc, "auth_stub count", timeout=10)
        return int(re.search(r"served (\d+) requests", line).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.communicate(timeout=10)


class DelayProxy:
    def __init__(self, target_port):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"),
                                      str(target_port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(_first_line(self.proc, "delay_proxy").split()[-1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        answer = _first_line(self.proc, "delay_proxy command", timeout=10).strip()
        if answer != "ok":
            raise RuntimeError("delay_proxy: %s" % answer)

    def delay(self, ms):
        self.command("delay %d" % ms)

    def stall(self):
        self.command("stall")

    def resume(self):
        self.command("pass")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class PrivateRedis:
    def __init__(self, workdir, port):
        self.port = port
        self.url = "redis://127.0.0.1:%d" % port
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", workdir], stdout=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            ping = subprocess.run(["redis-cli", "-p", str(port), "PING"], capture_output=True,
                                  text=True)
            if ping.stdout.strip() == "PONG":
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("redis-server did not come up")

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
