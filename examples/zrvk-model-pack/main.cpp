/* zrvk-model-pack: makes and checks model bundles.
 *
 *   zrvk-model-pack weights [--seed N] NET.prototxt OUT.caffemodel
 *       weights for a network from its own fillers (seeded)
 *   zrvk-model-pack pack [--half] KEY NET.prototxt WEIGHTS.caffemodel OUT.bin
 *       a bundle of the network and its weights (float, or half with --half,
 *       rounded to nearest even), after the loader's own check of both
 *   zrvk-model-pack check KEY BUNDLE
 *       deciphers and loads a bundle as the engine does; prints its layers
 *       and shapes
 *   KEY is --key-file FILE or --key-stdin: the model key text (36 digits, the
 *   first 32 used), never on the command line. The key is never printed.
 *
 * Exit status 0 when everything asked for was done, 1 when anything failed
 * (the last line says what), 2 for a usage error. */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "bundle/BundleFile.h"
#include "bundle/BundleLoader.h"
#include "bundle/ModelCheck.h"
#include "bundle/ModelKey.h"
#include "bundle/Wipe.h"
#include "frcnn/RegisterLayers.h"
#include "kit/BundleWriter.h"
#include "kit/HalfFloat.h"
#include "kit/RandomWeights.h"

namespace {

using caffe::bundle::SecureBytes;

int usage() {
    std::fprintf(stderr,
                 "usage: zrvk-model-pack weights [--seed N] NET.prototxt OUT.caffemodel\n"
                 "       zrvk-model-pack pack [--half] (--key-file FILE | --key-stdin) NET.prototxt "
                 "WEIGHTS.caffemodel OUT.bin\n"
                 "       zrvk-model-pack check (--key-file FILE | --key-stdin) BUNDLE\n");
    return 2;
}

int failed(const std::string& what) {
    std::fprintf(stderr, "zrvk-model-pack: FAILED: %s\n", what.c_str());
    return 1;
}

bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

/* Writes through a temporary beside the target, so a failure leaves no half file. */
bool writeFile(const std::string& path, const void* data, size_t size) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

struct KeySource {
    std::string file;
    bool stdin_ = false;
    bool given() const { return stdin_ || !file.empty(); }
};

/* The 16-byte key from the key text of a file or of standard input. */
bool readKey(const KeySource& source, SecureBytes* key, std::string* why) {
    std::string text;
    if (source.stdin_) {
        std::getline(std::cin, text);
    } else if (!readFile(source.file, &text)) {
        *why = "cannot read the key file";
        return false;
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const bool ok = caffe::bundle::KeyFromText(text, key) == caffe::bundle::KeyResult::Ok;
    caffe::bundle::Wipe(text);
    if (!ok) *why = "the key text is not 32 or more characters of 0-9 and a-f";
    return ok;
}

/* Takes --key-file FILE / --key-stdin out of args; false on a key given any other way. */
bool takeKeyOption(std::vector<std::string>& args, KeySource* source) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key-file" && i + 1 < args.size()) {
            source->file = args[++i];
        } else if (args[i] == "--key-stdin") {
            source->stdin_ = true;
        } else if (args[i].rfind("--key", 0) == 0) {
            std::fprintf(stderr, "zrvk-model-pack: the key is read from --key-file or --key-stdin only\n");
            return false;
        } else {
            rest.push_back(args[i]);
        }
    }
    args.swap(rest);
    return source->given() && !(source->stdin_ && !source->file.empty());
}

bool takeFlag(std::vector<std::string>& args, const std::string& flag) {
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == flag) {
            args.erase(it);
            return true;
        }
    }
    return false;
}

void printLayers(const caffe::bundle::NetCheck& check) {
    using caffe::bundle::ShapeText;
    const auto& layers = check.layers();
    std::printf("%zu layers\n", layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        std::printf("  %3zu %-14s %s", i, layer.type.c_str(), layer.name.c_str());
        for (size_t j = 0; j < layer.tops.size(); ++j) {
            std::printf("%s %s %s", j ? "," : " ->", layer.tops[j].c_str(), ShapeText(layer.top_shapes[j]).c_str());
        }
        for (size_t j = 0; j < layer.param_shapes.size(); ++j) {
            std::printf("%s%s", j ? ", " : "  params ", ShapeText(layer.param_shapes[j]).c_str());
        }
        std::printf("\n");
    }
}

/* Counts the weights blobs by value source: float, half, double. */
std::string weightsKind(const std::string& weights) {
    caffe::NetParameter record;
    if (!record.ParseFromString(weights)) return "unparsed";
    int floats = 0, halfs = 0, doubles = 0;
    for (const auto& layer : record.layer()) {
        for (const auto& blob : layer.blobs()) {
            if (blob.double_data_size() > 0) {
                ++doubles;
            } else if (blob.data_size() > 0) {
                ++floats;
            } else if (!blob.raw_data().empty()) {
                ++halfs;
            }
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%d blobs: %d float, %d half, %d double", floats + halfs + doubles, floats, halfs,
                  doubles);
    return text;
}

int runWeights(std::vector<std::string> args) {
    unsigned seed = 1;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--seed") {
            char* end = nullptr;
            const unsigned long value = std::strtoul(args[i + 1].c_str(), &end, 10);
            if (!end || *end) return usage();
            seed = static_cast<unsigned>(value);
            args.erase(args.begin() + i, args.begin() + i + 2);
            break;
        }
    }
    if (args.size() != 2) return usage();
    std::string text, weights, why;
    if (!readFile(args[0], &text)) return failed("cannot read " + args[0]);
    if (!caffe::kit::MakeWeights(text, seed, &weights, &why)) return failed("network refused: " + why);
    if (!writeFile(args[1], weights.data(), weights.size())) return failed("cannot write " + args[1]);
    std::printf("wrote %s: %zu bytes (%s), seed %u\n", args[1].c_str(), weights.size(), weightsKind(weights).c_str(),
                seed);
    return 0;
}

int runPack(std::vector<std::string> args) {
    KeySource source;
    const bool half = takeFlag(args, "--half");
    if (!takeKeyOption(args, &source) || args.size() != 3) return usage();
    std::string text, weights, why;
    if (!readFile(args[0], &text)) return failed("cannot read " + args[0]);
    if (!readFile(args[1], &weights)) return failed("cannot read " + args[1]);
    if (half) {
        caffe::NetParameter record;
        if (!record.ParseFromString(weights)) return failed(args[1] + " is no weights record");
        caffe::kit::ConvertWeightsToHalf(&record);
        weights.clear();
        if (!record.SerializeToString(&weights)) return failed("cannot write the half weights");
    }
    // The loader's own check: a bundle that it would refuse is not written.
    std::shared_ptr<caffe::Net<float>> net;
    if (caffe::bundle::LoadNetFromMemory(text, reinterpret_cast<const unsigned char*>(weights.data()),
                                         static_cast<long long>(weights.size()), &net, &why) != 0) {
        return failed("the loader refuses this model: " + why);
    }
    SecureBytes key;
    if (!readKey(source, &key, &why)) return failed(why);
    std::vector<unsigned char> file;
    if (!caffe::kit::PackBundle(text, weights, key.data(), &file)) {
        return failed("network text or weights longer than a bundle's 8-digit lengths allow");
    }
    if (!writeFile(args[2], file.data(), file.size())) return failed("cannot write " + args[2]);
    // Read back as the engine reads it.
    caffe::bundle::BundleContents contents;
    const auto read = caffe::bundle::ReadBundle(args[2], key.data(), UINT64_MAX, &contents);
    if (read != caffe::bundle::BundleResult::Ok || contents.text != text ||
        std::string(reinterpret_cast<const char*>(contents.weights), contents.weights_size) != weights) {
        return failed(args[2] + " does not read back");
    }
    std::printf("packed %s (%zu layers) and %s (%s%s) into %s: %zu bytes\n", args[0].c_str(),
                net->layers().size(), args[1].c_str(), weightsKind(weights).c_str(), half ? ", converted" : "",
                args[2].c_str(), file.size());
    return 0;
}

int runCheck(std::vector<std::string> args) {
    KeySource source;
    if (!takeKeyOption(args, &source) || args.size() != 1) return usage();
    std::string why;
    SecureBytes key;
    if (!readKey(source, &key, &why)) return failed(why);
    caffe::bundle::BundleContents contents;
    const auto read = caffe::bundle::ReadBundle(args[0], key.data(), caffe::bundle::MaxBundleBytes(), &contents);
    key.clear();
    if (read != caffe::bundle::BundleResult::Ok) {
        return failed(args[0] + " " + caffe::bundle::BundleResultText(read));
    }
    caffe::bundle::NetCheck check(caffe::bundle::CurrentModelLimits());
    if (!check.CheckText(contents.text)) return failed("network refused: " + check.error());
    printLayers(check);
    std::shared_ptr<caffe::Net<float>> net;
    if (caffe::bundle::LoadNetFromMemory(contents.text, contents.weights, contents.weights_size, &net, &why) != 0) {
        return failed("bundle refused: " + why);
    }
    const std::string weights(reinterpret_cast<const char*>(contents.weights), contents.weights_size);
    std::printf("weights: %lld bytes, %s\n", contents.weights_size, weightsKind(weights).c_str());
    std::printf("%s loads\n", args[0].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FLAGS_minloglevel = google::GLOG_WARNING;  // Caffe's own set-up notes are not this tool's output
    if (argc < 2) return usage();
    caffe::frcnn::RegisterLayers();  // the detector's networks carry our layer types
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "weights") return runWeights(args);
        if (command == "pack") return runPack(args);
        if (command == "check") return runCheck(args);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return usage();
}
