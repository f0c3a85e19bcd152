#!/usr/bin/python3
"""first_app in Python: one 2x2 image through the "rgb_to_gray" engine of a running aiengine_server.

The socket directory is $AIENGINE_RUNTIME_DIR, or /run/aiengine. Exit status 0 on success."""
import sys

import vuna

rgb = vuna.create_image_buffer(1, 2, 2, vuna.ImageFormat.IMAGE_FORMAT_RGB888)
gray = vuna.create_image_buffer(1, 2, 2, vuna.ImageFormat.IMAGE_FORMAT_GRAY8)
client = vuna.create_engine_client("rgb_to_gray", "libaiengine_plugin_image.so")
if rgb is None or gray is None or client is None:
    sys.exit(1)

rgb.array()[:] = 200  # four light grey RGB pixels, written straight into the shared memory
out = {}
result = client.Init({})
if result == vuna.Result.ENGINE_OK:
    result = client.Process({}, [rgb], [gray], out)
print("result %d %s: %s" % (result, vuna.result_name(result), vuna.result_text(result)))
if result == vuna.Result.ENGINE_OK:
    print("gray pixel 0 = %d, pixels = %s" % (gray.array()[0, 0, 0, 0], out.get("pixels", "?")))
client.Deinit()
sys.exit(0 if result == vuna.Result.ENGINE_OK else 1)
