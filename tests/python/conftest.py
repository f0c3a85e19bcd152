"""The reference server for the tests of the Python module: one aiengine_server per test module,
in a runtime directory of its own with a model directory of ONNX test models. The build gives the
paths in the environment (tests/python/CMakeLists.txt)."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

SUITE = os.path.join(os.environ.get("ONNX_TESTDATA_DIR", "/usr/share/libonnx-testdata/data"), "node")
MODELS = {"averagepool.onnx": "test_averagepool_2d_default"}


class Server:
    def __init__(self, root):
        self.runtime_dir = os.path.join(root, "run")
        self.model_dir = os.path.join(root, "models")
        os.makedirs(self.runtime_dir)
        os.makedirs(self.model_dir)
        for name, test in MODELS.items():
            shutil.copy(os.path.join(SUITE, test, "model.onnx"), os.path.join(self.model_dir, name))
        self.log = open(os.path.join(root, "server.log"), "w+")
        self.process = subprocess.Popen(
            [os.environ["AIENGINE_SERVER"], "--runtime-dir", self.runtime_dir, "--plugin-dir",
             os.environ["AIENGINE_PLUGIN_DIR"], "--model-dir", self.model_dir, "--log-stderr"],
            stdout=self.log, stderr=subprocess.STDOUT)
        socket = os.path.join(self.runtime_dir, "aiengine_server.sock")
        deadline = time.monotonic() + 10
        while not os.path.exists(socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("aiengine_server did not start: " + self.log_text())
            time.sleep(0.02)

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.log.close()


@pytest.fixture(scope="module")
def server():
    # A short path of its own under /tmp: the socket's path must fit sockaddr_un, and pytest's
    # shared temporary root is pruned by concurrent runs.
    root = tempfile.mkdtemp(prefix="vuna_py_")
    server = Server(root)
    # The transport reads the socket directory when a client is made.
    os.environ["AIENGINE_RUNTIME_DIR"] = server.runtime_dir
    yield server
    server.stop()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def suite():
    return SUITE
