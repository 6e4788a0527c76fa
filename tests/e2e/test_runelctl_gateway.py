# SPDX-License-Identifier: Apache-2.0
"""runelctl --gateway: every command through a gateway, and gateways that misbehave."""
import contextlib
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from support.ctl import CtlCase, hang, reply
from support.gateway_peer import TEXT, TOKEN, GatewayPeer
from support.wait import TIMEOUT, wait_until


class GatewayCase(CtlCase):
    """A gateway in front of one daemon, which is known as gw-1."""

    def setUp(self):
        super().setUp()
        self.device = self.daemon()
        self.gateway = GatewayPeer(self, {"gw-1": "127.0.0.1:5111"})

    def environment(self, extra=None):
        return super().environment({"RUNELCTL_GATEWAY": self.gateway.url, "RUNELCTL_TOKEN": TOKEN,
                                    "RUNELCTL_DEVICE": "gw-1", **(extra or {})})

    def fails(self, *words, status=255, **options):
        """A run that must fail. Returns its lines of errors."""
        result = self.ctl(*words, **options)
        self.assertEqual(result.status, status, (words, result.out, result.err))
        return result.errors


class Commands(GatewayCase):
    """Each command has the output and the status that it has without a gateway."""

    def both(self, *words, **options):
        """Runs @p words directly and through the gateway. Returns the second result."""
        direct = self.ctl("--gateway", "", "-d", "127.0.0.1", *words, **options)
        through = self.ctl(*words, **options)
        named = [stream.replace(b"127.0.0.1", b"gw-1") for stream in (direct.out, direct.err)]
        self.assertEqual((through.status, through.out, through.err), (direct.status, *named), words)
        return through

    def test_tasks_and_programs(self):
        os.mkdir(self.path("sub"))
        path = self.file("sub/a", b"content")
        for words in (("hostid",), ("devicetype",), ("fileexists", path), ("fileexists", "/none"),
                      ("cat", path), ("cat", "/none"), ("stat", path), ("ls", "-l", self.path("sub")),
                      ("tree", self.path("sub")), ("realpath", path), ("access", path, "r"),
                      ("ps", "none"),
                      ("exec", "--timeout", "9", "sh", "-c", "echo a; exit 7"),
                      ("sh", "--timeout", "9", "kill -9 $$"), ("sh", "--timeout", "1", "sleep 5"),
                      ("exec", "--timeout", "9", "/none")):
            self.both("--json", *words)
            self.both(*words)

    def test_changes_of_files(self):
        os.mkdir(self.path("c"))
        for words, feed in ((("write", self.path("a"), "-"), b"one"), (("append", self.path("a"), "-"), b"two"),
                            (("chmodx", self.path("a")), None), (("mv", self.path("a"), self.path("b")), None),
                            (("push", "-r", self.path("c"), self.path("d")), None), (("rm", "-r", self.path("d")), None)):
            self.succeed(*words, feed=feed)
        self.assertEqual(self.content("b"), b"onetwo")
        self.assertFalse(os.path.exists(self.path("d")))
        self.succeed("rm", self.path("b"))

    def test_transfers(self):
        generator = random.Random(3)
        for number in range(300):
            os.makedirs(self.path(f"tree/{number % 7}"), exist_ok=True)
            self.file(f"tree/{number % 7}/{number}", generator.randbytes(generator.randrange(3000)))
        self.file("tree/large", generator.randbytes(12_000_000))
        plan = self.succeed("-n", "sync", self.path("tree"), self.path("copy")).text
        self.assertIn("large", plan)
        self.succeed("push", "-r", self.path("tree"), self.path("copy"))
        self.same_trees("tree", "copy")
        self.file("tree/large", generator.randbytes(1000))
        os.unlink(self.path("tree/1/1"))
        self.succeed("sync", "--delete", self.path("tree"), self.path("copy"))
        self.same_trees("tree", "copy")
        self.succeed("pull", "-r", self.path("copy"), self.path("back"))
        self.same_trees("tree", "back")
        large = self.path("tree/large")
        self.file("tree/large", bytes(3_000_000))
        self.succeed("push", "--delta", "--checksum", "-z", large, self.path("copy/large"))
        self.same_trees("tree", "copy")

    def same_trees(self, one, other):
        done = subprocess.run(["diff", "-r", self.path(one), self.path(other)], capture_output=True, check=False)
        self.assertEqual(done.stdout[:500], b"")

    def test_jobs_stream_output_and_end(self):
        self.assertEqual(self.succeed("exec", "--stream", "sh", "-c", "echo a; echo b").out, b"a\nb\n")
        self.assertEqual(self.ctl("sh", "--stream", "echo c; exit 3").status, 3)
        job = self.succeed("job", "start", "sleep", "1000").text.strip()
        self.assertIn(job, self.succeed("job", "list").text)
        self.succeed("job", "stop", job)
        self.ctl("job", "wait", job)
        self.succeed("job", "remove", job)

    def test_probe_and_info(self):
        self.assertIn("OK", self.succeed("probe", "-d", "gw-1").text)
        self.succeed("info")
        self.succeed("ping", "-c", "2")

    def test_the_shell_keeps_one_connection(self):
        feed = b"hostid\ncd /tmp\nls\npush /etc/hosts /tmp/hosts.sh\nrm hosts.sh\n"
        self.succeed("shell", feed=feed)
        self.assertEqual(len(self.gateway.heads), 1)

    def test_a_restart_is_followed(self):
        told = self.start("restart", "--wait")
        wait_until(lambda: not self.device.alive() or self.device.process.poll() is not None, "the daemon ends")
        self.device.wait()
        self.daemon()
        out, err = told.communicate(timeout=TIMEOUT)
        self.assertEqual((told.returncode, err), (0, b""))
        self.assertIn(b"restart done", out)

    def test_dry_runs_send_nothing(self):
        text = self.succeed("-n", "hostid").text
        self.assertIn("gw-1", text)
        self.succeed("-n", "--offline", "push", self.file("a", b"x"), "/tmp/x")
        self.assertEqual(self.gateway.requests, [])

    def test_a_background_program_is_refused_before_anything_is_sent(self):
        for words in (("exec", "--background", "true"), ("kill",), ("wait",),
                      ("raw", "SlaveTask 1 4:kill 0 0: 0 0 0 0 0"), ("task", "kill"),
                      ("exec", "true"), ("sh", "true")):
            if words[0] in ("raw", "task") and not self.has(words[0]):
                continue
            for error in self.fails(*words, status=1):
                self.assertRegex(error, r"^runelctl: (gw-1: )?.*\(use .*job", words)
        self.assertEqual(self.gateway.requests, [])

    def has(self, command):
        return command in self.succeed("completion", "fish").text.split()

    def test_an_agent_connects_to_the_daemon_itself(self):
        errors = self.fails("agent", status=2)
        self.assertIn("by address", errors[0])

    def test_devices_lists_those_of_the_gateway(self):
        self.gateway.devices["gw-2"] = "127.0.0.1:9"
        self.gateway.page = 1
        self.assertEqual(self.succeed("devices", "--names").text, "gw-1\ngw-2\n")
        self.assertRegex(self.succeed("devices").text, r"^DEVICE +STATE +ADDRESS +TYPE\ngw-1 +online ")
        self.assertEqual([one["device"] for one in self.succeed("--json", "devices").objects], ["gw-1", "gw-2"])

    def test_completion_knows_the_devices(self):
        self.assertEqual(self.succeed("complete", "devices", "runelctl -d ").text, "gw-1\n")


class Selection(GatewayCase):
    def setUp(self):
        super().setUp()
        for number in range(2, 6):
            self.gateway.devices[f"gw-{number}"] = "127.0.0.1:5111"
        self.gateway.tags = {"gw-2": ["site=north", "group=left"], "gw-3": ["site=north"]}

    def selected(self, *words, **options):
        return re.findall(r"(?m)^\S+", self.succeed("-n", "--json", *words, "hostid", **options).text) and sorted(
            {one["device"] for one in self.ctl("-n", "--json", *words, "hostid", **options).objects
             if "device" in one})

    def test_queries_select_each_device_once(self):
        everything = [f"gw-{number}" for number in range(1, 6)]
        for words, names in ((("-d", "gw-[2-3],gw-2"), ["gw-2", "gw-3"]), (("-d", "@all"), everything),
                             (("-a",), everything), (("-d", "site=north"), ["gw-2", "gw-3"]),
                             (("-d", "gw-2", "-d", "site=north"), ["gw-2", "gw-3"]), (("-g", "left"), ["gw-2"]),
                             (("-d", "gw-[1-2]", "--tag", "site=north"), ["gw-2"]),
                             (("--tag", "site=north"), ["gw-2", "gw-3"]),
                             (("-a", "-x", "gw-[2-5]"), ["gw-1"]), ((), ["gw-1"])):
            self.assertEqual(self.selected(*words), names, words)
        result = self.succeed("-d", "@all,gw-1", "-d", "gw-1", "-q", "--prefix", "hostid")
        self.assertEqual(sorted(line.split(":")[0] for line in result.text.splitlines()), everything)
        self.assertEqual(len(self.gateway.requests), 5)

    def test_a_file_names_devices(self):
        self.file("list", b"gw-3\nfirst @gw-1 # comment\n")
        self.assertEqual(self.selected("--devices", self.path("list")), ["gw-1", "gw-3"])

    def test_failed_devices_are_kept_for_the_next_run(self):
        self.gateway.devices["gw-2"] = "127.0.0.1:9"
        words = ("-d", "gw-[1-3]", "--retry-failed", self.path("failed"), "hostid")
        self.assertEqual(self.ctl(*words).status, 255)
        self.assertEqual(self.content("failed"), b"gw-2 @gw-2\n")
        self.gateway.devices["gw-2"] = "127.0.0.1:5111"
        self.gateway.requests.clear()
        self.succeed(*words)
        self.assertEqual([name for name, _ in self.gateway.requests], ["gw-2"])

    def test_what_matches_nothing_is_an_error(self):
        for words, error in ((("-d", "gw-[1-9]"), "no device 'gw-6' at http://"),
                             (("-d", "site=south"), "no device matches the selection"),
                             (("-d", "(("), "unbalanced parenthesis"),
                             (("-x", "(("), "unbalanced parenthesis")):
            errors = self.fails(*words, "hostid", status=2)
            self.assertIn(error, errors[0])
        errors = self.fails("hostid", status=2, env={"RUNELCTL_DEVICE": ""})
        self.assertIn("no device is selected: use -d QUERY", errors[0])
        self.assertEqual(self.gateway.requests, [])

    def test_the_inventory_names_the_gateway_and_has_timeouts(self):
        self.file("devices.toml", f"""[defaults]
gateway = "{self.gateway.url}"
[devices]
gw-1 = {{ address = "@gw-1", timeout = 1 }}
""".encode())
        words = ("--inventory", self.path("devices.toml"), "-d", "gw-1")
        self.succeed(*words, "hostid", env={"RUNELCTL_GATEWAY": ""})
        self.assertEqual(self.ctl(*words, "exec", "sleep", "9", env={"RUNELCTL_GATEWAY": ""}).status, 124)
        self.file("devices.toml", b"[defaults]\ngateway = \"fleet.example\"\n")
        self.assertIn("expected https://HOST", self.fails(*words, "hostid", status=2)[0])

    def test_a_thousand_devices_share_one_connection(self):
        for number in range(1000):
            self.gateway.devices[f"many-{number}"] = "127.0.0.1:5111"
        result = self.succeed("--json", "-d", "many-[0-299]", "fileexists", "/")
        self.assertEqual(len({one["device"] for one in result.objects if "device" in one}), 300)
        self.assertEqual(len(self.gateway.heads), 1)


class Token(GatewayCase):
    def test_a_token_comes_from_a_file_or_the_environment(self):
        token = self.file("token", TOKEN.encode() + b"\n")
        os.chmod(token, 0o600)
        none = {"RUNELCTL_TOKEN": ""}
        self.succeed("--token-file", token, "hostid", env=none)
        self.assertIn("no token for the gateway", self.fails("hostid", status=2, env=none)[0])
        os.makedirs(self.path(".config/runelctl"))
        os.rename(token, self.path(".config/runelctl/token"))
        self.succeed("hostid", env=none)
        os.chmod(self.path(".config/runelctl/token"), 0o640)
        self.assertIn("chmod 600", self.fails("hostid", status=2, env=none)[0])

    def test_a_token_is_never_on_a_command_line_or_in_an_error(self):
        errors = self.fails("hostid", env={"RUNELCTL_TOKEN": "rgw_wrong"})
        self.assertEqual(errors, [f"runelctl: {self.gateway.url}: the gateway does not accept the token "
                                  "(check the token: see RUNELCTL_TOKEN and --token-file)"])
        self.assertNotIn("rgw_wrong", str(errors))
        self.assertEqual(len(self.gateway.heads), 1)

    def test_http_is_for_the_loopback(self):
        for url in ("http://192.0.2.1", "ftp://127.0.0.1", "https://user:secret@fleet.example"):
            self.assertIn("--gateway: ", self.fails("--gateway", url, "hostid", status=2)[0])


class Tls(CtlCase):
    """Certificates of a private authority."""

    def setUp(self):
        super().setUp()
        self.daemon()
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                     "-subj", "/CN=authority", "-keyout", "ca.key", "-out", "ca.pem")
        self.certificate("server", "IP:127.0.0.1,DNS:localhost")
        self.certificate("other", "DNS:other.example")
        self.certificate("client", "DNS:client")

    def openssl(self, *words):
        subprocess.run(["openssl", *words], check=True, capture_output=True, cwd=self.directory)

    def certificate(self, name, names):
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
                     "-keyout", f"{name}.key", "-out", f"{name}.csr")
        self.file(f"{name}.ext", f"subjectAltName={names}".encode())
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
        self.file(f"{name}.pem", self.content(f"{name}.crt") + self.content(f"{name}.key"))

    def peer(self, name="server", **options):
        gateway = GatewayPeer(self, {"gw-1": "127.0.0.1:5111"}, self.path(f"{name}.pem"), **options)
        self.words = ("--gateway", gateway.url, "-d", "gw-1")
        return gateway

    def run_with(self, *words, token=TOKEN, url=None):
        base = ("--gateway", url, "-d", "gw-1") if url else self.words
        return self.ctl(*base, *words, env={"RUNELCTL_TOKEN": token})

    def test_the_certificate_of_the_gateway_is_checked(self):
        gateway = self.peer()
        trusting = ("--ca-file", self.path("ca.pem"))
        result = self.run_with(*trusting, "exec", "--timeout", "9", "head", "-c", "3000000", "/dev/zero")
        self.assertEqual((result.status, result.err, len(result.out)), (0, b"", 3000000))
        large = self.file("large", random.Random(5).randbytes(5_000_000))
        self.assertEqual(self.run_with(*trusting, "push", large, self.path("copy")).status, 0)
        self.assertEqual(self.content("copy"), self.content("large"))
        self.assertEqual(self.run_with(*trusting, "hostid", url=gateway.url.replace("127.0.0.1", "localhost")).status,
                         0)
        gateway.heads.clear()
        result = self.run_with("hostid")
        self.assertEqual(result.status, 255)
        self.assertRegex(result.errors[0], "its certificate is refused: .*--ca-file")
        self.assertEqual(gateway.heads, [], "the token was sent")

    def test_a_certificate_of_another_host_is_refused(self):
        gateway = self.peer("other")
        result = self.run_with("--ca-file", self.path("ca.pem"), "hostid")
        self.assertEqual((result.status, gateway.heads), (255, []))
        self.assertRegex(result.errors[0], "its certificate is refused: .*mismatch")

    def test_a_client_may_have_a_certificate(self):
        self.peer(client_authority=self.path("ca.pem"))
        trusting = ("--ca-file", self.path("ca.pem"))
        pair = ("--cert-file", self.path("client.crt"), "--key-file", self.path("client.key"))
        self.assertEqual(self.run_with(*trusting, *pair, "hostid", token="").status, 0)
        self.assertEqual(self.run_with(*trusting, "--cert-file", self.path("client.pem"), "hostid", token="").status, 0)
        self.assertEqual(self.run_with(*trusting, "hostid").status, 255)
        result = self.run_with(*trusting, "--cert-file", self.path("ca.pem"), "--key-file",
                               self.path("client.key"), "hostid")
        self.assertEqual(result.status, 2)
        self.assertIn("ca.pem: ", result.errors[0])

    def test_tls_with_a_server_without_it(self):
        where = self.odd_peer(lambda connected: connected.recv(1) and connected.sendall(b"HTTP/1.1 400 Bad\r\n\r\n"))
        result = self.run_with("hostid", url=f"https://{where}")
        self.assertEqual(result.status, 255)
        self.assertRegex(result.errors[0], r"no gateway at https://.*TLS: .*\(check the address")


class Outcomes(GatewayCase):
    """What a user learns of each request."""

    def instead(self, task, outcome, reason, text, times=1):
        """Lets the gateway tell this in place of the answers to the next requests of @p task."""
        left = [times]

        def message(channel, words):
            if words and words[0] == task and left[0] > 0:
                left[0] -= 1
                return {"failed": channel.number, "outcome": outcome, "reason": reason, "text": text}
            return None
        self.gateway.instead = message

    def test_not_run_and_unknown_are_told(self):
        self.instead(b"append", "not run", "busy", "busy with exec by token ci since 12:00:01")
        words = ("append", self.path("a"), "-")
        errors = self.fails(*words, feed=b"x")
        self.assertIn("busy with exec by token ci since 12:00:01", errors[0])
        self.assertNotIn("unknown", errors[0])
        self.instead(b"append", "unknown", "lost", "the device was lost")
        errors = self.fails(*words, feed=b"x")
        self.assertIn("the device was lost", errors[0])
        self.assertIn("unknown whether the task ran", errors[0])
        self.assertFalse(os.path.exists(self.path("a")))

    def test_retry_repeats_what_has_not_run_and_what_is_safe(self):
        self.instead(b"append", "not run", "busy", "busy")
        self.succeed("--retry", "1", "append", self.path("a"), "-", feed=b"x")
        self.assertEqual(self.content("a"), b"x")
        self.instead(b"hostid", "unknown", "lost", "lost")
        self.succeed("--retry", "1", "hostid")
        self.instead(b"append", "unknown", "lost", "lost")
        self.fails("--retry", "3", "append", self.path("a"), "-", feed=b"x")
        self.assertEqual(self.content("a"), b"x")

    def test_what_is_denied_is_not_repeated(self):
        self.instead(b"hostid", "not run", "denied", "this token may not", times=100)
        self.assertIn("this token may not", self.fails("--retry", "3", "hostid", status=1)[0])
        self.assertEqual(len(self.gateway.requests), 1)

    def test_an_offline_device(self):
        self.gateway.devices["gw-2"] = "127.0.0.1:9"
        errors = self.fails("-d", "gw-2", "hostid")
        self.assertEqual(errors, ["runelctl: gw-2: gw-2 is offline (runelctl devices lists the connected devices)"])

    def held(self, *words):
        """Starts a run whose request waits at the device. Returns the process."""
        device = FakeDeviceServer(self)
        self.gateway.devices["gw-2"] = device.where
        process = self.start("-d", "gw-2", *words)
        wait_until(lambda: device.came, "the request arrives")
        return process, device

    def test_a_lost_gateway_leaves_the_outcome_unknown(self):
        process, _ = self.held("exec", "--timeout", "60", "true")
        self.gateway.cut()
        out, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual((process.returncode, out), (255, b""))
        self.assertIn(b"connection to the gateway lost", err)
        self.assertIn(b"unknown whether the task ran", err)

    def test_a_lost_device_leaves_the_outcome_unknown(self):
        process, device = self.held("exec", "--timeout", "60", "true")
        device.close()
        _, err = process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 255)
        self.assertIn(b"the device closed the connection", err)
        self.assertIn(b"unknown whether the task ran", err)

    def test_an_interrupt_ends_the_run_and_detaches(self):
        process, _ = self.held("exec", "--timeout", "60", "true")
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=TIMEOUT)
        self.assertEqual(process.returncode, 128 + signal.SIGINT)

    def test_a_transfer_continues_over_a_lost_gateway(self):
        large = self.file("large", random.Random(7).randbytes(30_000_000))
        cut = threading.Event()

        def message(channel, words):
            del channel
            if words and words[0] == b"append" and not cut.is_set():
                cut.set()
                self.gateway.cut()
        self.gateway.instead = message
        self.succeed("-q", "--retry", "3", "push", large, self.path("copy"))
        self.assertTrue(cut.is_set())
        self.assertEqual(self.content("copy"), self.content("large"))
        self.assertEqual(len(self.gateway.heads), 2)

    def test_a_request_waits_for_the_gateway_to_come_back(self):
        self.gateway.instead = lambda channel, words: self.gateway.cut() if len(self.gateway.requests) == 1 else None
        upgrade = self.gateway.upgrade
        # The first new connection is refused too.
        self.gateway.upgrade = lambda connected, head: (len(self.gateway.heads) != 2 and upgrade(connected, head))
        self.succeed("--retry", "1", "hostid")
        self.assertEqual(len(self.gateway.heads), 3)


class FakeDeviceServer:
    """Keeps what arrives and answers nothing."""

    def __init__(self, case):
        self.came = b""
        self.connected = []
        self.where = case.odd_peer(self._serve)

    def _serve(self, connected):
        self.connected.append(connected)
        while part := connected.recv(65536):
            self.came += part

    def close(self):
        for connected in self.connected:
            connected.shutdown(socket.SHUT_RDWR)


class Hostile(GatewayCase):
    """A gateway that misbehaves never stops runelctl from ending with the truth."""

    QUICK = ("--io-timeout", "2", "--connect-timeout", "2")

    def exec_fails(self, expected, unknown, status=255):
        """Runs a program that is not safe to repeat."""
        began = time.monotonic()
        errors = self.fails(*self.QUICK, "append", self.path("a"), "-", feed=b"x", status=status)
        self.assertLess(time.monotonic() - began, TIMEOUT)
        self.assertRegex(errors[0], expected)
        self.assertEqual("unknown whether" in errors[0], unknown, errors)

    def on_attach(self, action):
        def answers(client, message):
            if "attach" not in message:
                return False
            action(client, message["attach"])
            return True
        self.gateway.answers = answers

    def on_request(self, action):
        """@p action is called when a whole request has come, which does not reach the device."""
        def message(channel, words):
            del words
            action(channel.client, channel.number)
            return {"weather": "fine"}
        self.gateway.instead = message

    def test_http_answers_of_other_servers(self):
        for head, expected in (("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP status 404"),
                               ("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "does not allow this token"),
                               ("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", "busy"),
                               ("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP status 200"),
                               ("HTTP/1.1 101 Switching Protocols\r\n\r\n", "no gateway at|HTTP status 101"),
                               ("SSH-2.0-OpenSSH_9.2\r\n", "no gateway at"), ("", "it closed the connection"),
                               ("HTTP/1.1 200 OK\r\n" + "A: b\r\n" * 100000, "no gateway at")):
            self.gateway.upgrade = lambda connected, _, head=head: connected.sendall(head.encode())
            errors = self.fails(*self.QUICK, "hostid")
            self.assertRegex(errors[0], expected, head[:30])

    def test_a_wrong_accept_key_or_subprotocol(self):
        upgrade = self.gateway.upgrade
        for old, new in ((b"Accept: ", b"Accept: x"), (b"runel.attach.v1", b"runel.attach.v2"),
                         (b"Sec-WebSocket-Protocol", b"X-Protocol")):
            class Changed:
                def __init__(self, connected):
                    self.connected = connected

                def sendall(self, data, old=old, new=new):
                    self.connected.sendall(data.replace(old, new))
            self.gateway.upgrade = lambda connected, head: upgrade(Changed(connected), head)
            self.assertIn("no gateway at", self.fails(*self.QUICK, "hostid")[0])

    def test_a_server_that_is_silent(self):
        where = self.odd_peer(hang)
        errors = self.fails("--gateway", f"http://{where}", *self.QUICK, "hostid")
        self.assertIn("connect timeout", errors[0])

    def test_a_gateway_that_does_not_attach(self):
        self.on_attach(lambda client, number: None)
        self.exec_fails("connect timeout", False)

    def test_a_gateway_that_lists_nothing(self):
        self.gateway.answers = lambda client, message: "list" in message
        errors = self.fails(*self.QUICK, "hostid")
        self.assertIn("no answer from the gateway", errors[0])

    def test_a_gateway_that_never_answers(self):
        self.on_request(lambda client, number: None)
        self.exec_fails("no answer for 2 s", True)

    def test_a_gateway_that_grants_no_credit(self):
        self.gateway.grants = False
        errors = self.fails(*self.QUICK, "write", self.path("a"), "-", feed=bytes(1_000_000))
        self.assertIn("no answer for 2 s", errors[0])
        self.assertNotIn("unknown", errors[0])

    def test_messages_that_violate_the_protocol(self):
        violated = "the gateway violates the attach protocol"
        for action in (lambda client, number: client.socket.send(b"{", TEXT),
                       lambda client, number: client.socket.send(b"\xff\xfe", TEXT),
                       lambda client, number: client.tell(attached=number),
                       lambda client, number: client.tell(failed=number + 1, outcome="unknown"),
                       lambda client, number: client.tell(credit=number, bytes=-1),
                       lambda client, number: client.socket.send(b"\0\0\0\x63x"),
                       lambda client, number: client.socket.send(b"\0"),
                       lambda client, number: client.socket.send(
                           number.to_bytes(4, "big") + bytes(270000))):
            self.on_request(action)
            self.exec_fails(violated + "|connection to the gateway lost", True)

    def test_frames_that_violate_the_protocol(self):
        for data in (b"\x82\xff", b"\xf2\x01x", b"\x82\x05abc", b"\x83\x01x", b"\x88\x01x",
                     b"\x82\x7f" + b"\xff" * 8, b"\x82\x7f" + (2_000_000).to_bytes(8, "big") + bytes(2_000_000)):
            def send(client, number, data=data):
                del number
                with contextlib.suppress(OSError):
                    client.socket.raw(data)
                    client.socket.connected.shutdown(socket.SHUT_WR)
            self.on_request(send)
            self.exec_fails("connection to the gateway lost", True)

    def test_malformed_answers(self):
        for answer in (b"\x015\x02hello", b"\x0199999999999\x02", b"x", reply() + reply(),
                       b"\x0112\x02\x051 0 0 0 0 x"):
            def send(client, number, answer=answer):
                client.socket.send(number.to_bytes(4, "big") + answer)
            self.on_request(send)
            if answer == reply() + reply():
                self.ctl(*self.QUICK, "append", self.path("a"), "-", feed=b"x")
            else:
                self.exec_fails("malformed|bad frame|lost|not runeld", True)

    def test_a_close_with_a_reason(self):
        self.on_request(lambda client, number: client.socket.send(b"\x03\xf0token expired", 8))
        self.exec_fails("connection to the gateway lost: .*token expired", True)

    def test_a_server_that_stops(self):
        """It keeps the connection and does nothing: no answer, no pong."""
        stop = threading.Event()
        self.addCleanup(stop.set)
        self.on_request(lambda client, number: stop.wait(TIMEOUT))
        receive = threading.Event()
        self.addCleanup(receive.set)

        def answers(client, message):
            if "attach" in message:
                client.attach(message["attach"], message["device"])
                wait_until(lambda: self.gateway.requests or client.channels[message["attach"]].over
                           or receive.wait(0.01), "")
                receive.wait(0.5)
                return True
            return False
        self.gateway.answers = answers
        self.exec_fails("no answer for 2 s|no sign of life", True)


if __name__ == "__main__":
    unittest.main()
