/*
 * Bounds the sample engines put on one call, so that the work and the memory of a call stay
 * proportional to the tensors its client pays for, whatever its parameters say. Calls beyond them
 * fail with the engine's failure result and a log line that names the bound. The server's --help
 * prints them.
 */
#ifndef AIENGINE_ENGINE_LIMITS_H
#define AIENGINE_ENGINE_LIMITS_H

/* vision "resize": the height and width of every input and output image (OpenCV's interpolation
 * tables grow with them), the pixels of one output image, and how many times an output side may
 * be its input's. */
#define AIE_RESIZE_MAX_SIDE 16384u
#define AIE_RESIZE_MAX_OUTPUT_PIXELS (1u << 26)
#define AIE_RESIZE_MAX_UPSCALE 256u

/* vision "face_detect": the smallest "scaleFactor", and the pixels of every level of the image
 * pyramid the cascade scans together (each level costs about ten bytes a pixel while it runs). */
#define AIE_FACE_MIN_SCALE_FACTOR 1.01
#define AIE_FACE_MIN_SCALE_FACTOR_TEXT "1.01"
#define AIE_FACE_MAX_PYRAMID_PIXELS (1u << 26)

/* onnx: the bytes of every declared input and output of a model together, checked before
 * anything is allocated for them. */
#define AIE_ONNX_MAX_TENSOR_BYTES (1ull << 30)

#endif
