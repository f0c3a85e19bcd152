/*
 * vuna_faces: face detection on a photograph through a running aiengine_server, as an application
 * would do it with the engine client library and the vision engine (libaiengine_plugin_vision.so).
 *
 *   vuna_faces PHOTO OUT.png [SMALL.png]
 *
 * Reads PHOTO (any format OpenCV reads) into a BGR888 image buffer, runs "face_detect" with
 * OpenCV's frontal face cascade, draws a box around every face it reports and writes the picture
 * to OUT.png. With SMALL.png it also has the "resize" engine scale the boxed picture to half its
 * size (area interpolation) and writes that. Prints one line per face and the path of every
 * picture written. The server is found through AIENGINE_RUNTIME_DIR (default /run/aiengine).
 * Exit status 0 only when every command succeeded.
 */
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "demo_advice.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"

namespace {

using vuna::Context;
using vuna::IEngineService;
using vuna::IImageBuffer;

constexpr const char* PLUGIN = "libaiengine_plugin_vision.so";

struct Box {
    int x;
    int y;
    int width;
    int height;
};

std::shared_ptr<IImageBuffer> BgrBuffer(int height, int width) {
    std::shared_ptr<IImageBuffer> buffer;
    vuna::VUNA_CreateImageBuffer(1, height, width, vuna::IMAGE_FORMAT_BGR888, 0, 0, buffer);
    return buffer;
}

// The buffer's pixels as an OpenCV image, without a copy.
cv::Mat View(const IImageBuffer& buffer) {
    return cv::Mat(buffer.Height(), buffer.Width(), CV_8UC3, buffer.Data());
}

// The description the engine reads the shape from.
std::string Describe(const std::shared_ptr<IImageBuffer>& buffer) {
    std::string description;
    vuna::GetTensorUtilForClient()->ConvertImageBuffers({buffer}, description);
    return description;
}

std::shared_ptr<IEngineService> Engine(const std::string& type, const Context& config) {
    std::shared_ptr<IEngineService> client;
    vuna::CreateEngineClient(type, PLUGIN, client);
    if (client == nullptr) {
        std::cerr << "vuna_faces: no engine client for " << type << "\n";
        return nullptr;
    }
    const int result = client->Init(config);
    if (result != 0) {
        std::cerr << "vuna_faces: Init of " << type << " failed with " << result << " "
                  << vuna::EngineResultName(result) << "\n";
        demo::PrintAdvice(std::cerr, "vuna_faces", result);
        return nullptr;
    }
    return client;
}

bool ReadBoxes(const Context& out, std::vector<Box>& boxes) {
    const std::string* count = out.Find("faces");
    if (count == nullptr) {
        return false;
    }
    const long n = std::strtol(count->c_str(), nullptr, 10);
    for (long i = 0; i < n; ++i) {
        const std::string* face = out.Find("face." + std::to_string(i));
        Box box{};
        if (face == nullptr ||
            std::sscanf(face->c_str(), "%d,%d,%d,%d", &box.x, &box.y, &box.width, &box.height) != 4) {
            return false;
        }
        boxes.push_back(box);
    }
    return true;
}

// Paints a frame of `thickness` pixels in `colour` (B, G, R) along the box's edges, clipped to the
// picture.
void DrawBox(cv::Mat& picture, const Box& box, const cv::Vec3b& colour, int thickness) {
    const cv::Rect outer =
        cv::Rect(box.x, box.y, box.width, box.height) & cv::Rect(0, 0, picture.cols, picture.rows);
    for (int y = outer.y; y < outer.y + outer.height; ++y) {
        for (int x = outer.x; x < outer.x + outer.width; ++x) {
            const bool edge = x < box.x + thickness || x >= box.x + box.width - thickness ||
                              y < box.y + thickness || y >= box.y + box.height - thickness;
            if (edge) {
                picture.at<cv::Vec3b>(y, x) = colour;
            }
        }
    }
}

bool Write(const std::string& path, const cv::Mat& picture) {
    if (!cv::imwrite(path, picture)) {
        std::cerr << "vuna_faces: cannot write " << path << "\n";
        return false;
    }
    std::cout << "picture: " << path << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: vuna_faces PHOTO OUT.png [SMALL.png]\n";
        return 2;
    }
    const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::cerr << "vuna_faces: cannot read " << argv[1] << "\n";
        return 1;
    }
    auto picture = BgrBuffer(photo.rows, photo.cols);
    if (picture == nullptr) {
        std::cerr << "vuna_faces: no image buffer of " << photo.cols << "x" << photo.rows << "\n";
        return 1;
    }
    photo.copyTo(View(*picture));  // into the buffer's own memory, which the server reads

    auto detector = Engine("face_detect", {{"cascade", "haarcascade_frontalface_default.xml"}});
    if (detector == nullptr) {
        return 1;
    }
    Context out;
    const int result = detector->Process({{"inputDescription", Describe(picture)}}, {picture}, {}, out);
    std::vector<Box> boxes;
    if (result != 0 || !ReadBoxes(out, boxes)) {
        std::cerr << "vuna_faces: face_detect failed with " << result << " " << vuna::EngineResultName(result)
                  << "\n";
        demo::PrintAdvice(std::cerr, "vuna_faces", result);
        return 1;
    }
    std::cout << "faces: " << boxes.size() << " in " << argv[1] << " (" << photo.cols << "x" << photo.rows
              << ")\n";
    cv::Mat view = View(*picture);
    for (const Box& box : boxes) {
        std::cout << "  face at x " << box.x << ", y " << box.y << ", " << box.width << "x" << box.height
                  << "\n";
        DrawBox(view, box, cv::Vec3b(0, 255, 0), std::max(2, photo.cols / 160));
    }
    if (!Write(argv[2], view)) {
        return 1;
    }
    if (argc == 4) {
        auto small = BgrBuffer(photo.rows / 2, photo.cols / 2);
        auto scaler = Engine("resize", {{"interpolation", "area"}});
        if (small == nullptr || scaler == nullptr) {
            return 1;
        }
        Context scaled;
        const int resized =
            scaler->Process({{"inputDescription", Describe(picture)}, {"outputDescription", Describe(small)}},
                            {picture}, {small}, scaled);
        if (resized != 0) {
            std::cerr << "vuna_faces: resize failed with " << resized << " "
                      << vuna::EngineResultName(resized) << "\n";
            demo::PrintAdvice(std::cerr, "vuna_faces", resized);
            return 1;
        }
        if (!Write(argv[3], View(*small))) {
            return 1;
        }
    }
    return 0;
}
