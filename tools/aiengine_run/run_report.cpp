/*
 * Turns the results of a run into lines of text or into one JSON object, as json_ decides. A
 * reporting call fills its key of report_ in both modes, and any lines it has for standard output
 * are printed in text mode only; Finish then dumps the whole object in JSON mode. The figures of
 * an output come from one pass over its buffer, those of the latency from the list of run times.
 * Outputs must come before SavedFiles, which adds file names to the entries that Outputs made.
 */
#include "run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "engine_result.h"
#include "tensor_types.h"

namespace aiengine_run {
namespace {

constexpr size_t FIRST_VALUES = 8;

struct Summary {
    uint64_t count = 0;
    uint64_t nonFinite = 0;
    double min = 0, max = 0, mean = 0;
    std::vector<double> first;
};

// The tensor's buffer must exist. Non-finite values are counted and may appear in `first`, but
// they stay out of min, max and mean: 1, NaN, 3 gives count 3, nonFinite 1, min 1, max 3 and mean
// 2.
Summary Summarise(const Tensor& t) {
    Summary s;
    const auto* bytes = static_cast<const unsigned char*>(t.Buffer()->Data());
    s.count = t.Count();
    double sum = 0;
    uint64_t finite = 0;
    for (uint64_t i = 0; i < s.count; ++i) {
        const double v = ElementValue(bytes, i, t.Elements());
        if (i < FIRST_VALUES) {
            s.first.push_back(v);
        }
        if (!std::isfinite(v)) {
            ++s.nonFinite;
            continue;
        }
        // The first finite value seeds both bounds. Starting from the zeros in Summary would give
        // 2, 5 a min of 0.
        s.min = finite == 0 ? v : std::min(s.min, v);
        s.max = finite == 0 ? v : std::max(s.max, v);
        sum += v;
        ++finite;
    }
    // Divides by the finite values, not by count. With none, min, max and mean all stay 0.
    s.mean = finite > 0 ? sum / static_cast<double>(finite) : 0;
    return s;
}

// A value of outPara as it prints: itself when it is printable text, otherwise its length.
bool Printable(const std::string& value) {
    // The cast lets bytes from 0x80 up, such as those of UTF-8 text, pass where char is signed. A
    // newline or tab fails the test, and an empty value passes and prints as nothing.
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

}  // namespace

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Nearest rank: the result is a latency that was measured, never one interpolated between two. For
// 10 runs, p50 is the 5th smallest, p90 the 9th, and p99 has ceil(9.9) = 10, the largest. ms must
// not be empty. The sort works on a copy, so ms keeps the order of the runs.
double Latency::Percentile(double p) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    // Ranks count from 1, so a p of 0, whose rank comes out as 0, gives the smallest value.
    rank = std::max<size_t>(rank, 1);
    return sorted[std::min(rank, sorted.size()) - 1];
}

void Report::Engine(const std::string& service, const std::string& plugin) {
    report_["service"] = service;
    report_["plugin"] = plugin;
}

Report::Json Report::PortsJson(const std::vector<Port>& ports) {
    Json list = Json::array();
    for (const Port& p : ports) {
        Json entry = {{"name", p.name}, {"shape", p.shapeText}};
        const ElementType* t =
            p.dataType >= 0 ? ElementTypeOf(static_cast<vuna::DataType>(p.dataType)) : nullptr;
        // A negative dataType means the port gave none and becomes null. A number without a known
        // element type keeps the number here and has null as its "type".
        entry["dataType"] = p.dataType >= 0 ? Json(p.dataType) : Json(nullptr);
        entry["type"] = t != nullptr ? Json(t->name) : Json(nullptr);
        entry["bytes"] = p.bytesFixed ? Json(p.bytes) : Json(nullptr);
        // The "format" key exists only for a port that gives a format; one without a known name is
        // written as its number.
        if (p.format >= 0) {
            const PixelFormat* f = PixelFormatOf(static_cast<vuna::ImageFormat>(p.format));
            entry["format"] = f != nullptr ? Json(f->name) : Json(p.format);
        }
        list.push_back(entry);
    }
    return list;
}

void Report::Describe(const Description& description) {
    report_["describe"] = {{"inputs", PortsJson(description.inputs)},
                           {"outputs", PortsJson(description.outputs)}};
    if (json_) {
        return;
    }
    for (const auto* kind : {"input", "output"}) {
        const auto& ports = std::string(kind) == "input" ? description.inputs : description.outputs;
        std::printf("%ss: %zu\n", kind, ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            std::printf("  %s %zu %s\n", kind, i, ports[i].Text().c_str());
        }
    }
}

// Output `index`'s entry of the JSON object, and its line of text.
void Report::OutputLine(size_t index, const Tensor& t) {
    const Summary s = Summarise(t);
    Json entry;
    entry["index"] = index;
    entry["kind"] = t.image ? "image" : "tensor";
    entry["type"] = t.TypeName();
    entry["shape"] = t.shape;
    entry["bytes"] = t.Buffer()->Size();
    entry["min"] = s.min;
    entry["max"] = s.max;
    entry["mean"] = s.mean;
    entry["nonFinite"] = s.nonFinite;
    entry["first"] = Json::array();
    for (double v : s.first) {
        // JSON has no NaN or infinity, and the library would write null for them, so they go in as
        // text such as "nan" or "inf".
        entry["first"].push_back(std::isfinite(v) ? Json(v) : Json(Number(v)));
    }
    report_["outputs"].push_back(entry);
    if (json_) {
        return;
    }
    std::string first;
    for (double v : s.first) {
        first += " " + Number(v);
    }
    std::printf("output %zu: %s %s %s  min %s  max %s  mean %s%s  first%s%s\n", index,
                t.image ? "image" : "tensor", t.TypeName().c_str(), ShapeText(t.shape).c_str(),
                Number(s.min).c_str(), Number(s.max).c_str(), Number(s.mean).c_str(),
                s.nonFinite > 0 ? ("  non-finite " + std::to_string(s.nonFinite)).c_str() : "", first.c_str(),
                s.count > FIRST_VALUES ? " ..." : "");
}

void Report::Outputs(const std::vector<Tensor>& outputs, const vuna::Context& outPara) {
    // Set even when there are no outputs, so the JSON object then holds an empty array rather than
    // lacking the key.
    report_["outputs"] = Json::array();
    for (size_t i = 0; i < outputs.size(); ++i) {
        OutputLine(i, outputs[i]);
    }
    report_["outPara"] = Json::object();
    for (const auto& [key, value] : outPara) {
        report_["outPara"][key] = value;
        if (!json_) {
            std::printf(
                "outPara %s = %s\n", key.c_str(),
                Printable(value) ? value.c_str() : ("<" + std::to_string(value.size()) + " bytes>").c_str());
        }
    }
}

// Needs at least one run: the smallest and largest are read through iterators that an empty list
// would leave at its end.
void Report::Latencies(const Latency& latency) {
    const double p50 = latency.Percentile(50), p90 = latency.Percentile(90), p99 = latency.Percentile(99);
    const double lo = *std::min_element(latency.ms.begin(), latency.ms.end());
    const double hi = *std::max_element(latency.ms.begin(), latency.ms.end());
    double sum = 0;
    for (double v : latency.ms) {
        sum += v;
    }
    const double mean = sum / static_cast<double>(latency.ms.size());
    report_["latencyMs"] = {{"runs", latency.ms.size()},
                            {"p50", p50},
                            {"p90", p90},
                            {"p99", p99},
                            {"min", lo},
                            {"max", hi},
                            {"mean", mean}};
    if (!json_) {
        std::printf(
            "latency of %zu runs: p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  (min %.3f, max %.3f, mean "
            "%.3f)\n",
            latency.ms.size(), p50, p90, p99, lo, hi, mean);
    }
}

void Report::SavedFiles(const std::vector<std::string>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
        // files[i] must belong to output i, since the index alone ties a path to its entry.
        report_["outputs"][i]["file"] = files[i];
        if (!json_) {
            std::printf("wrote %s\n", files[i].c_str());
        }
    }
}

void Report::Compared(const std::string& model, const std::string& runtime, const Comparison& c,
                      double tolerance) {
    // An empty runtime is reported as opencv, which is what the comparison uses when the engine
    // names none.
    report_["compare"] = {{"model", model},         {"runtime", runtime.empty() ? "opencv" : runtime},
                          {"in", c.runtime},        {"values", c.values},
                          {"matching", c.matching}, {"largestDifference", c.largest},
                          {"tolerance", tolerance}};
    if (!json_) {
        std::printf("in process (%s): %llu of %llu values match (tolerance %s), largest difference %s\n",
                    c.runtime.c_str(), static_cast<unsigned long long>(c.matching),
                    static_cast<unsigned long long>(c.values), Number(tolerance).c_str(),
                    Number(c.largest).c_str());
    }
}

// The failure goes to standard error in both modes, which leaves standard output to the JSON
// object alone. A failure.result of 0 means that the failure did not come with an engine's result
// code, so "result" and "resultName" are left out.
void Report::Finish(bool ok, const Failure& failure) {
    if (!ok) {
        std::fprintf(stderr, "aiengine_run: %s\n", failure.text.c_str());
    }
    if (!json_) {
        return;
    }
    report_["ok"] = ok;
    if (!ok) {
        report_["error"] = failure.text;
        if (failure.result != 0) {
            report_["result"] = failure.result;
            report_["resultName"] = vuna::EngineResultName(failure.result);
        }
    }
    // Values of outPara can hold bytes that are not valid UTF-8. The default error handler would
    // throw on them; this one writes replacement characters instead.
    std::cout << report_.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace aiengine_run
