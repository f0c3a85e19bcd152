"""The Python module vuna against the reference server: results as named codes, Contexts as dicts,
listeners on the transport's thread, buffers whose numpy arrays are their mapped pages, and an
ONNX model through the server compared with the same model run in process by the runtime the engine
ran (ONNX Runtime through the module, or OpenCV)."""
import gc
import os
import re
import subprocess
import sys
import threading

import cv2
import numpy as np
import pytest

import vuna

F32 = vuna.DataType.DATA_TYPE_FLOAT32


def client(service, plugin, config=None):
    c = vuna.create_engine_client(service, plugin)
    assert c is not None
    if config is not None:
        assert c.Init(config) == vuna.Result.ENGINE_OK
    return c


def mapping_of(address):
    """The /proc/self/maps line of the mapping that holds `address`, split into its fields."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                return fields
    return None


def declared_results():
    """The results as engine_result.h declares them in its enum, {name: value}: read from the
    declaration itself rather than from the library's table of names, which vuna.Result is made
    from, so that a result the table lacks or names otherwise shows."""
    with open(os.environ["ENGINE_RESULT_HEADER"]) as header:
        text = header.read()
    body = re.search(r"enum EngineResult : int32_t \{(.*?)\};", text, re.S)
    assert body is not None, "no enum EngineResult in " + header.name
    members = re.findall(r"^\s*(ENGINE_\w+)\s*=\s*(-?\d+),", body.group(1), re.M)
    return {name: int(value) for name, value in members}


def test_results_are_the_named_codes(server):
    declared = declared_results()
    assert declared["ENGINE_OK"] == 0 and declared["ENGINE_E_TRANSPORT_FORKED"] == -107
    assert {member.name: member.value for member in vuna.Result} == declared
    for name, value in declared.items():
        assert vuna.result_name(value) == name
        assert vuna.result_text(value) != "unknown result", name
    assert vuna.Result.ENGINE_E_SERVER_LIMIT == 12
    assert vuna.result_name(99) == "ENGINE_E_UNKNOWN"

    refused = vuna.create_engine_client("echo", "libaiengine_plugin_nope.so")
    result = refused.Init({})
    assert result is vuna.Result.ENGINE_E_SERVER_PLUGIN_REFUSED
    assert vuna.result_text(result) == "server: plugin refused or not found"
    # A Process on a client the server gave no service is the library's own failure, as in C++.
    assert refused.Process({}, [], [], {}) is vuna.Result.ENGINE_E_CLIENT
    assert client("onnx", "libaiengine_plugin_onnx.so").Init({"model": "none.onnx"}) is \
        vuna.Result.ENGINE_E_SERVER_ENGINE_FAILED


def test_only_misuse_of_the_module_raises(server, suite):
    echo = client("echo", "libaiengine_plugin_echo.so", {})
    buffer = vuna.create_neural_network_buffer([1, 1, 1, 4], F32)
    misuse = [
        lambda: echo.Init(42),
        lambda: echo.Init({1: "a"}),
        lambda: echo.Process({"k": 2.5}, [], [], {}),
        lambda: echo.Process({}, [object()], [], {}),
        lambda: echo.Process({}, [buffer], [None], {}),
        lambda: echo.Process({}, [], [], out_para=[]),
        lambda: echo.RegisterListener(5),
        lambda: vuna.create_neural_network_buffer("four", F32),
        lambda: vuna.onnxruntime_in_process("m.onnx", [object()]),
        lambda: vuna.onnxruntime_in_process("m.onnx", [np.zeros(3, dtype=np.complex64)]),
        lambda: vuna.onnxruntime_in_process("m.onnx", [np.zeros(3, dtype=">f4")]),
    ]
    for i, call in enumerate(misuse):
        with pytest.raises(TypeError):
            call()
            pytest.fail("misuse %d did not raise" % i)
    # A buffer the library cannot make is its result (None), not an exception.
    assert vuna.create_neural_network_buffer([1, 1, 1, 4], 99) is None
    assert vuna.create_image_buffer(1, 2, 2, 42) is None
    # A model ONNX Runtime cannot read or run: no outputs, and why.
    assert vuna.onnxruntime_in_process("/nonexistent/m.onnx", []) == (None, "/nonexistent/m.onnx: cannot be read")
    model = os.path.join(suite, "test_averagepool_2d_default", "model.onnx")
    outputs, why = vuna.onnxruntime_in_process(model, [np.zeros((1, 3, 32, 32), dtype=np.int32)])
    assert outputs is None and "tensor(int32)" in why, why


def test_contexts_travel_as_dicts_of_str_and_bytes(server):
    echo = client("echo", "libaiengine_plugin_echo.so", {})
    sent = {"text": "grüß", b"raw": b"\xff\x00\xfe", "empty": "", "": b"key is empty"}
    out = {"kept": "mine", "text": "overwritten"}
    assert echo.Process(sent, [], [], out) == vuna.Result.ENGINE_OK
    # UTF-8 comes back as str, other bytes as bytes; entries the reply lacks stay.
    assert out == {"kept": "mine", "text": "grüß", "raw": b"\xff\x00\xfe", "empty": "", "": "key is empty"}
    assert echo.Deinit() == vuna.Result.ENGINE_OK


def test_a_listener_is_called_on_the_transports_thread(server):
    echo = client("echo", "libaiengine_plugin_echo.so")
    got = []
    arrived = threading.Event()

    def listener(service_id, event):
        got.append((service_id, event, threading.get_ident()))
        arrived.set()

    assert echo.RegisterListener(listener) == vuna.Result.ENGINE_OK
    assert echo.Init({}) == vuna.Result.ENGINE_OK
    assert echo.Process({"emitEvent": "hello"}, [], [], {}) == vuna.Result.ENGINE_OK
    assert arrived.wait(10)
    service_id, event, thread = got[0]
    assert service_id > 0
    assert event == {"event": "hello"}
    assert thread != threading.get_ident()

    # A listener that raises is reported as unraisable (it has no caller), and the next event still
    # arrives.
    def failing(service_id, event):
        raise ValueError("listener failure")

    reported = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda info: (reported.append(info.exc_value), arrived.set())
    try:
        arrived.clear()
        assert echo.RegisterListener(failing) == vuna.Result.ENGINE_OK
        assert echo.Process({"emitEvent": "again"}, [], [], {}) == vuna.Result.ENGINE_OK
        assert arrived.wait(10)
    finally:
        sys.unraisablehook = previous
    assert isinstance(reported[0], ValueError)
    arrived.clear()
    assert echo.RegisterListener(listener) == vuna.Result.ENGINE_OK
    assert echo.Process({"emitEvent": "third"}, [], [], {}) == vuna.Result.ENGINE_OK
    assert arrived.wait(10)
    assert got[-1][1] == {"event": "third"}


def test_a_numpy_write_reaches_the_engine_in_the_same_pages(server):
    nn = client("scale_add", "libaiengine_plugin_nn.so", {"scale": "2", "bias": "1"})
    source = vuna.create_neural_network_buffer([1, 1, 2, 8], F32)
    target = vuna.create_neural_network_buffer([1, 1, 2, 8], F32)
    array = source.array()
    assert array.shape == (1, 1, 2, 8) and array.dtype == np.float32
    # The array is the buffer's mapping, and that mapping is of the very file the engine gets by
    # descriptor (its inode), a memory file or a DMA-BUF.
    assert array.ctypes.data == source.address
    assert np.asarray(source).ctypes.data == source.address
    result, fd, size, reserved = source.GetHandle()
    assert (result, size, reserved) == (0, 64, 0)
    line = mapping_of(array.ctypes.data)
    assert line is not None
    assert int(line[4]) == os.fstat(fd).st_ino
    assert line[1] == "rw-s"  # shared: the file's own pages, no private copy
    assert "memfd:" in " ".join(line[5:]) or "dmabuf" in " ".join(line[5:]), line
    assert int(line[0].split("-")[1], 16) >= array.ctypes.data + array.nbytes

    for values in (np.arange(16, dtype=np.float32), np.full(16, -3.5, dtype=np.float32)):
        array.reshape(-1)[:] = values  # written through numpy, nothing else
        out = {}
        assert nn.Process({}, [source], [target], out) == vuna.Result.ENGINE_OK
        assert out["elements"] == "16"
        np.testing.assert_array_equal(target.array().reshape(-1), values * 2 + 1)


def test_an_array_keeps_its_buffer_and_mapping_alive(server):
    buffer = vuna.create_image_buffer(1, 4, 6, vuna.ImageFormat.IMAGE_FORMAT_RGB888)
    array = buffer.array()
    address = array.ctypes.data
    assert array.shape == (1, 4, 6, 3) and buffer.Size() == 72
    del buffer
    gc.collect()
    assert mapping_of(address) is not None
    array[:] = 7
    assert int(array.sum()) == 7 * 72
    del array
    gc.collect()
    assert mapping_of(address) is None


def test_images_through_the_image_engine(server):
    gray = client("rgb_to_gray", "libaiengine_plugin_image.so", {})
    rgb = vuna.create_image_buffer(1, 3, 5, vuna.ImageFormat.IMAGE_FORMAT_RGB888)
    out = vuna.create_image_buffer(1, 3, 5, vuna.ImageFormat.IMAGE_FORMAT_GRAY8)
    pixels = np.random.default_rng(7).integers(0, 256, size=(1, 3, 5, 3), dtype=np.uint8)
    rgb.array()[:] = pixels
    assert gray.Process({}, [rgb], [out], {}) == vuna.Result.ENGINE_OK
    p = pixels.astype(np.uint32)
    expected = (77 * p[..., 0] + 150 * p[..., 1] + 29 * p[..., 2]) >> 8
    np.testing.assert_array_equal(out.array()[..., 0], expected)
    # A buffer too small for the pixels is the engine's refusal, as a result.
    small = vuna.create_image_buffer(1, 3, 4, vuna.ImageFormat.IMAGE_FORMAT_GRAY8)
    assert gray.Process({}, [rgb], [small], {}) == vuna.Result.ENGINE_E_SERVER_ENGINE_FAILED


@pytest.mark.parametrize("config, runtime, threads", [
    ({}, "onnxruntime", 0),  # the default: every core, as the engine computes with for one client
    ({"runtime": "onnxruntime", "threads": "1"}, "onnxruntime", 1),
    ({"runtime": "opencv"}, "opencv", None),
])
def test_an_onnx_model_through_the_server_matches_the_runtime_it_ran_in_process(server, suite, config, runtime,
                                                                                 threads):
    model = os.path.join(suite, "test_averagepool_2d_default", "model.onnx")
    onnx = client("onnx", "libaiengine_plugin_onnx.so", dict(config, model="averagepool.onnx"))
    _, description = onnx.Describe()
    assert description["runtime"] == runtime
    x = vuna.create_neural_network_buffer([1, 3, 32, 32], F32)
    y = vuna.create_neural_network_buffer([1, 3, 31, 31], F32)
    x.array()[:] = np.random.default_rng(1).standard_normal((1, 3, 32, 32), dtype=np.float32)
    out = {}
    assert onnx.Process({}, [x], [y], out) == vuna.Result.ENGINE_OK
    assert out["output.0.shape"] == "1x3x31x31"

    if runtime == "onnxruntime":
        outputs, why = vuna.onnxruntime_in_process(model, [x.array()], threads)
        assert why == ""
        expected = outputs[0]
    else:
        net = cv2.dnn.readNetFromONNX(model)
        net.setInput(x.array().copy())
        expected = net.forward()
    assert expected.shape == (1, 3, 31, 31) and expected.dtype == np.float32
    np.testing.assert_array_equal(y.array(), expected)


def test_the_examples_run(server, suite):
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")
    first = subprocess.run([sys.executable, os.path.join(examples, "first_app.py")], capture_output=True,
                           text=True, timeout=60)
    assert first.returncode == 0, first.stderr
    assert "gray pixel 0 = 200, pixels = 4" in first.stdout
    for runtime, by in (([], "ONNX Runtime"), (["--runtime", "opencv"], "OpenCV")):
        compare = subprocess.run(
            [sys.executable, os.path.join(examples, "onnx_compare.py"), "averagepool.onnx",
             os.path.join(suite, "test_averagepool_2d_default", "model.onnx"), "--input-shape", "1x3x32x32",
             "--output-shape", "1x3x31x31"] + runtime, capture_output=True, text=True, timeout=60)
        assert compare.returncode == 0, compare.stderr
        assert "2883 of 2883 values match %s in process" % by in compare.stdout, compare.stdout


def test_describe_reads_what_the_engine_exchanges(server):
    onnx = client("onnx", "libaiengine_plugin_onnx.so", {"model": "averagepool.onnx"})
    result, description = onnx.Describe()
    assert result == vuna.Result.ENGINE_OK
    assert description == {
        "inputs": [{"name": "x", "shape": (1, 3, 32, 32), "data_type": F32, "bytes": 12288, "format": None}],
        "outputs": [{"name": "y", "shape": (1, 3, 31, 31), "data_type": F32, "bytes": 11532, "format": None}],
        "runtime": "onnxruntime",
    }
    _, gray = client("rgb_to_gray", "libaiengine_plugin_image.so", {}).Describe()
    assert gray["inputs"][0]["shape"] == (None, 3) and gray["inputs"][0]["bytes"] is None
    assert gray["runtime"] is None
    # An engine that describes nothing: its result, and no description.
    assert client("echo", "libaiengine_plugin_echo.so", {}).Describe() == (vuna.Result.ENGINE_OK, None)
    assert vuna.create_engine_client("onnx", "libaiengine_plugin_onnx.so").Describe()[1] is None
