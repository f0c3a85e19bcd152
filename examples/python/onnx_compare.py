#!/usr/bin/python3
"""onnx_compare MODEL_NAME MODEL_FILE: one ONNX model through the server's onnx engine, compared with
the same model run in this process by the runtime the engine ran: ONNX Runtime (the engine's
default) through vuna.onnxruntime_in_process, with the engine's thread count, or OpenCV's DNN module
(python3-opencv) when the engine runs OpenCV.

MODEL_NAME is the model's file name in the server's model directory, MODEL_FILE the same model
here. The model must have one float32 input and one float32 output; their shapes are given as
--input-shape and --output-shape (such as 1x3x32x32). --runtime asks the engine for a runtime
(onnxruntime or opencv); the engine says which one it ran. Exit status 0 when every value matches."""
import argparse
import sys

import numpy as np

import vuna


def shape(text):
    return [int(d) for d in text.split("x")]


def four(dims):
    return [1] * (4 - len(dims)) + dims if len(dims) < 4 else dims


parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("model_name")
parser.add_argument("model_file")
parser.add_argument("--input-shape", type=shape, required=True)
parser.add_argument("--output-shape", type=shape, required=True)
parser.add_argument("--runtime", choices=["onnxruntime", "opencv"])
args = parser.parse_args()

client = vuna.create_engine_client("onnx", "libaiengine_plugin_onnx.so")
config = {"model": args.model_name}
if args.runtime:
    config["runtime"] = args.runtime
result = client.Init(config)
if result != vuna.Result.ENGINE_OK:
    sys.exit("Init: %s (%s)" % (vuna.result_name(result), vuna.result_text(result)))
result, description = client.Describe()
runtime = description.get("runtime") if description else None
if runtime not in ("onnxruntime", "opencv"):
    sys.exit("Describe: %s, runtime %s" % (vuna.result_name(result), runtime))

x = vuna.create_neural_network_buffer(four(args.input_shape), vuna.DataType.DATA_TYPE_FLOAT32)
y = vuna.create_neural_network_buffer(four(args.output_shape), vuna.DataType.DATA_TYPE_FLOAT32)
values = np.random.default_rng(0).standard_normal(args.input_shape, dtype=np.float32)
x.array()[:] = values.reshape(four(args.input_shape))  # into the buffer's own pages: no copy on the way

out = {}
result = client.Process({}, [x], [y], out)
if result != vuna.Result.ENGINE_OK:
    sys.exit("Process: %s (%s)" % (vuna.result_name(result), vuna.result_text(result)))
client.Deinit()

if runtime == "onnxruntime":
    # The engine's thread count for a client alone without a "threads" wish: every core (threads=0).
    outputs, why = vuna.onnxruntime_in_process(args.model_file, [values])
    if outputs is None:
        sys.exit("ONNX Runtime in process: " + why)
    expected = outputs[0].reshape(-1)
    by = "ONNX Runtime"
else:
    import cv2

    net = cv2.dnn.readNetFromONNX(args.model_file)
    net.setInput(values)
    expected = net.forward().reshape(-1)
    by = "OpenCV"
got = y.array().reshape(-1)
matching = int(np.sum(got == expected))
print("server output %s (runtime %s): %d of %d values match %s in process, largest difference %g"
      % (out.get("output.0.shape", "?"), runtime, matching, got.size, by, float(np.max(np.abs(got - expected)))))
sys.exit(0 if matching == got.size else 1)
