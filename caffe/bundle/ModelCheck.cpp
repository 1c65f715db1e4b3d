#include "bundle/ModelCheck.h"

#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "caffe/blob.hpp"
#include "caffe/layer_factory.hpp"
#include "caffe/util/insert_splits.hpp"
#include "caffe/util/io.hpp"
#include "caffe/util/upgrade_proto.hpp"

namespace caffe {
namespace bundle {

void RegisterStandardLayerRules();  // StandardLayerRules.cpp

namespace {

std::mutex g_rulesMutex;
std::map<std::string, LayerRule>& rules() {
    static std::map<std::string, LayerRule>* table = new std::map<std::string, LayerRule>();
    return *table;
}
std::once_flag g_standardRules;

void ensureStandardRules() { std::call_once(g_standardRules, RegisterStandardLayerRules); }

bool findRule(const std::string& type, LayerRule* rule) {
    ensureStandardRules();
    std::lock_guard<std::mutex> lock(g_rulesMutex);
    auto it = rules().find(type);
    if (it == rules().end()) return false;
    *rule = it->second;
    return true;
}

/* Caffe's set-up logs layer names only for the root solver (see
 * net_from_text.cpp): its filtering of layers runs under another rank. */
class QuietSetUp {
public:
    QuietSetUp() : m_rank(Caffe::solver_rank()) { Caffe::set_solver_rank(m_rank == 0 ? 1 : m_rank); }
    ~QuietSetUp() { Caffe::set_solver_rank(m_rank); }
    QuietSetUp(const QuietSetUp&) = delete;
    QuietSetUp& operator=(const QuietSetUp&) = delete;

private:
    const int m_rank;
};

std::string layerText(int index, const std::string& what) {
    std::ostringstream out;
    out << "layer " << index << ": " << what;
    return out.str();
}

/* The shape Blob::FromProto(record, reshape = true) gives. */
bool recordShape(const BlobProto& record, Shape* shape) {
    if (record.has_num() || record.has_channels() || record.has_height() || record.has_width()) {
        *shape = {record.num(), record.channels(), record.height(), record.width()};
        return true;
    }
    if (record.shape().dim_size() > kMaxBlobAxes) return false;
    shape->assign(record.shape().dim().begin(), record.shape().dim().end());
    return true;
}

/* Exactly n values in the source FromProto reads, and in the gradient's. */
bool recordValuesFit(const BlobProto& record, int64_t n) {
    bool values;
    if (record.double_data_size() > 0) {
        values = record.double_data_size() == n;
    } else if (record.data_size() > 0) {
        values = record.data_size() == n;
    } else {
        values = static_cast<int64_t>(record.raw_data().size()) == 2 * n;
    }
    if (!values) return false;
    if (record.double_diff_size() > 0) return record.double_diff_size() == n;
    if (record.diff_size() > 0) return record.diff_size() == n;
    return true;
}

const char kTextSource[] = "network text in memory";

}  // namespace

void RegisterLayerRule(const std::string& type, LayerRule rule) {
    ensureStandardRules();
    std::lock_guard<std::mutex> lock(g_rulesMutex);
    rules()[type] = rule;
}

bool HasLayerRule(const std::string& type) {
    LayerRule rule;
    return findRule(type, &rule);
}

// The standard rules register through the same table before anything reads it.
void AddStandardLayerRule(const std::string& type, LayerRule rule) {
    std::lock_guard<std::mutex> lock(g_rulesMutex);
    rules()[type] = rule;
}

bool NeedBlobCounts(LayerContext& layer, int min_bottoms, int max_bottoms, int min_tops, int max_tops) {
    const int bottoms = static_cast<int>(layer.bottoms.size());
    if (bottoms < min_bottoms || bottoms > max_bottoms) {
        layer.why = "wrong number of bottoms";
        return false;
    }
    if (layer.num_tops < min_tops || layer.num_tops > max_tops) {
        layer.why = "wrong number of tops";
        return false;
    }
    return true;
}

bool CanonicalAxis(LayerContext& layer, const Shape& shape, int64_t axis, int* out) {
    const int64_t n = static_cast<int64_t>(shape.size());
    if (axis < -n || axis >= n) {
        layer.why = "axis out of range";
        return false;
    }
    *out = static_cast<int>(axis < 0 ? axis + n : axis);
    return true;
}

int64_t CountOf(const Shape& shape, size_t begin, size_t end) {
    if (end > shape.size()) end = shape.size();
    int64_t count = 1;
    for (size_t i = begin; i < end; ++i) {
        // Saturates instead of overflowing; the walk refuses such counts anyway.
        if (shape[i] > 0 && count > INT64_MAX / shape[i]) return INT64_MAX;
        count *= shape[i];
    }
    return count;
}

bool FillerFits(LayerContext& layer, const FillerParameter& filler, const Shape& shape) {
    const std::string& type = filler.type();
    auto refuse = [&](const char* why) {
        layer.why = why;
        return false;
    };
    const bool sparse_off = filler.sparse() == -1;
    if (type == "constant") {
        return sparse_off ? true : refuse("filler cannot be sparse");
    }
    if (type == "uniform") {
        if (!sparse_off) return refuse("filler cannot be sparse");
        if (!std::isfinite(filler.min()) || !std::isfinite(filler.max()) || filler.min() > filler.max()) {
            return refuse("uniform filler needs finite min <= max");
        }
        return true;
    }
    if (type == "gaussian") {
        if (!std::isfinite(filler.mean()) || !std::isfinite(filler.std()) || !(filler.std() > 0)) {
            return refuse("gaussian filler needs a finite mean and std > 0");
        }
        if (filler.sparse() < -1) return refuse("bad sparse value");
        if (filler.sparse() >= 0 && (shape.empty() || filler.sparse() > shape[0])) {
            return refuse("sparse value above the blob's first dimension");
        }
        return true;
    }
    if (type == "positive_unitball" || type == "xavier" || type == "msra") {
        if (!sparse_off) return refuse("filler cannot be sparse");
        return shape.empty() ? refuse("filler needs a blob with axes") : true;
    }
    if (type == "bilinear") {
        if (!sparse_off) return refuse("filler cannot be sparse");
        if (shape.size() != 4 || shape[2] != shape[3]) return refuse("bilinear filler needs a square 4-D blob");
        return true;
    }
    return refuse("unknown filler type");
}

std::string ShapeText(const Shape& shape) {
    std::ostringstream out;
    for (size_t i = 0; i < shape.size(); ++i) out << (i ? "x" : "") << shape[i];
    if (shape.empty()) out << "scalar";
    return out.str();
}

bool UpgradeIsSafe(const NetParameter& param, std::string* why) {
    if (param.layers_size() > 0) {
        *why = "V0/V1 layer list (field 'layers') is not accepted";
        return false;
    }
    const int inputs = param.input_size();
    const bool shapes = param.input_shape_size() > 0;
    const bool dims = param.input_dim_size() > 0;
    bool fits = true;
    if (inputs == 0) {
        fits = !shapes && !dims;
    } else if (shapes) {
        fits = !dims && param.input_shape_size() == inputs;
    } else if (dims) {
        fits = param.input_dim_size() == 4 * static_cast<int64_t>(inputs);
    }
    if (!fits) {
        *why = "legacy input fields do not fit together";
        return false;
    }
    return true;
}

NetCheck::NetCheck(const ModelLimits& limits) : m_limits(limits) {}

bool NetCheck::fail(const std::string& why) {
    m_error = why;
    return false;
}

bool NetCheck::CheckText(const std::string& text, int level, const std::vector<std::string>* stages) {
    m_checked = false;
    m_layers.clear();
    m_inputShapes.clear();
    m_error.clear();
    NetParameter param;
    if (!ReadProtoFromString(text, &param)) return fail("network text does not parse");
    std::string why;
    if (!UpgradeIsSafe(param, &why)) return fail(why);
    if (!UpgradeNetAsNeeded(kTextSource, &param)) return fail("network text cannot be upgraded");
    param.mutable_state()->set_phase(TEST);
    if (stages) {
        for (const std::string& stage : *stages) param.mutable_state()->add_stage(stage);
    }
    param.mutable_state()->set_level(level);
    if (param.debug_info()) return fail("debug_info is not accepted (it logs the network at every pass)");
    if (param.layer_size() > m_limits.max_layers) return fail("too many layers");
    for (int i = 0; i < param.layer_size(); ++i) {
        if (param.layer(i).include_size() > 0 && param.layer(i).exclude_size() > 0) {
            return fail(layerText(i, "both include and exclude rules"));
        }
    }
    NetParameter filtered;
    {
        QuietSetUp quiet;
        Net<float>::FilterNet(param, &filtered);
    }
    if (filtered.layer_size() == 0) return fail("no layer in phase TEST");
    // Caffe's split insertion aborts on a bottom that no earlier layer makes.
    std::set<std::string> produced;
    for (int i = 0; i < filtered.layer_size(); ++i) {
        const LayerParameter& layer = filtered.layer(i);
        for (int j = 0; j < layer.bottom_size(); ++j) {
            if (!produced.count(layer.bottom(j))) {
                return fail(layerText(i, "bottom " + std::to_string(j) + " is not made by an earlier layer"));
            }
        }
        for (int j = 0; j < layer.top_size(); ++j) produced.insert(layer.top(j));
    }
    m_built.Clear();
    InsertSplits(filtered, &m_built);
    if (m_built.layer_size() > m_limits.max_layers) return fail("too many layers");
    for (int i = 0; i < m_built.layer_size(); ++i) {
        if (!m_built.layer(i).has_phase()) m_built.mutable_layer(i)->set_phase(TEST);
    }
    m_checked = true;
    if (!walk(nullptr)) {
        m_checked = false;
        return false;
    }
    m_inputShapes.clear();
    for (const CheckedLayer& layer : m_layers) {
        if (layer.type == "Input") m_inputShapes.insert(m_inputShapes.end(), layer.top_shapes.begin(), layer.top_shapes.end());
    }
    return true;
}

bool NetCheck::WalkInputs(const std::vector<Shape>& input_shapes) {
    if (!m_checked) return fail("no checked network");
    return walk(&input_shapes);
}

bool NetCheck::walk(const std::vector<Shape>* inputs) {
    m_layers.clear();
    m_error.clear();
    const auto& registry = LayerRegistry<float>::Registry();
    std::map<std::string, Shape> blobs;  // every blob made so far
    std::set<std::string> available;     // blobs not yet taken as a bottom
    std::set<std::string> layer_names;
    std::set<std::string> param_names;
    const int max_axes = std::min(m_limits.max_axes, kMaxBlobAxes);
    const int64_t max_blob = std::min<int64_t>(m_limits.max_blob_elements, INT_MAX);
    int64_t total = 0;
    size_t next_input = 0;

    for (int i = 0; i < m_built.layer_size(); ++i) {
        const LayerParameter* layer = &m_built.layer(i);
        LayerParameter input_layer;
        const std::string& type = layer->type();
        LayerRule rule;
        if (!findRule(type, &rule)) return fail(layerText(i, "layer type not accepted"));
        if (registry.count(type) != 1) return fail(layerText(i, "layer type not registered"));
        if (type == "Input" && inputs) {
            // The same layer with the caller's shapes, one per top.
            input_layer = *layer;
            input_layer.mutable_input_param()->clear_shape();
            for (int t = 0; t < layer->top_size(); ++t) {
                if (next_input >= inputs->size()) return fail("fewer input shapes than inputs");
                BlobShape* shape = input_layer.mutable_input_param()->add_shape();
                for (int64_t d : (*inputs)[next_input++]) shape->add_dim(d);
            }
            layer = &input_layer;
        }
        if (!layer_names.insert(layer->name()).second) return fail(layerText(i, "a second layer of this name"));
        if (layer->propagate_down_size() > 0 && layer->propagate_down_size() != layer->bottom_size()) {
            return fail(layerText(i, "propagate_down does not match the bottoms"));
        }

        std::vector<Shape> bottom_shapes;
        for (int j = 0; j < layer->bottom_size(); ++j) {
            if (!available.count(layer->bottom(j))) return fail(layerText(i, "bottom " + std::to_string(j) + " is not available"));
            bottom_shapes.push_back(blobs[layer->bottom(j)]);
            available.erase(layer->bottom(j));
        }
        std::vector<bool> in_place(layer->top_size(), false);
        std::set<std::string> named;
        for (int j = 0; j < layer->top_size(); ++j) {
            const std::string& top = layer->top(j);
            if (j < layer->bottom_size() && top == layer->bottom(j)) {
                if (!rule.in_place) return fail(layerText(i, "in-place computation is not accepted for this type"));
                in_place[j] = true;
            } else if (blobs.count(top) || named.count(top)) {
                return fail(layerText(i, "top " + std::to_string(j) + " is made by more than one layer"));
            }
            named.insert(top);
        }

        LayerContext context{*layer, bottom_shapes, std::max(layer->top_size(), rule.auto_tops), {}, {}, {}, {}};
        if (!rule.check(context)) return fail(layerText(i, context.why.empty() ? "refused" : context.why));
        if (static_cast<int>(context.tops.size()) != context.num_tops) return fail(layerText(i, "rule gave a wrong number of tops"));
        if (inputs && context.params != m_baseParams[i]) {
            return fail(layerText(i, "these input shapes change the layer's parameter shapes"));
        }

        auto shapeFits = [&](const Shape& shape) {
            if (static_cast<int>(shape.size()) > max_axes) return false;
            for (int64_t d : shape) {
                if (d < 1 || d > INT_MAX) return false;
            }
            return CountOf(shape) <= max_blob;
        };
        for (int j = 0; j < context.num_tops; ++j) {
            if (!shapeFits(context.tops[j])) return fail(layerText(i, "top " + std::to_string(j) + " has a bad or too large shape " + ShapeText(context.tops[j])));
            if (j >= layer->top_size() || !in_place[j]) total += CountOf(context.tops[j]);
        }
        for (const Shape& shape : context.params) {
            if (!shapeFits(shape)) return fail(layerText(i, "a parameter has a bad or too large shape " + ShapeText(shape)));
            total += CountOf(shape);
        }
        for (const Shape& shape : context.buffers) {
            if (!shapeFits(shape)) return fail(layerText(i, "a buffer has a bad or too large shape " + ShapeText(shape)));
            total += CountOf(shape);
        }
        if (total > m_limits.max_total_elements) return fail(layerText(i, "the network grows too large"));

        if (layer->loss_weight_size() > 0 && layer->loss_weight_size() != context.num_tops) {
            return fail(layerText(i, "loss_weight does not match the tops"));
        }
        if (layer->param_size() > static_cast<int>(context.params.size())) {
            return fail(layerText(i, "more param entries than parameter blobs"));
        }
        for (int j = 0; j < layer->param_size(); ++j) {
            const std::string& name = layer->param(j).name();
            if (!name.empty() && !param_names.insert(name).second) {
                return fail(layerText(i, "shared parameters are not accepted"));
            }
        }
        if (layer->blobs_size() > 0) {
            // The layer's constructor loads these; its set-up then takes them as its parameters.
            if (layer->blobs_size() != static_cast<int>(context.params.size())) {
                return fail(layerText(i, "blob records in the text do not match the parameters"));
            }
            for (int j = 0; j < layer->blobs_size(); ++j) {
                Shape shape;
                if (!recordShape(layer->blobs(j), &shape) || shape != context.params[j]) {
                    return fail(layerText(i, "blob record " + std::to_string(j) + " in the text has the wrong shape"));
                }
                if (!recordValuesFit(layer->blobs(j), CountOf(shape))) {
                    return fail(layerText(i, "blob record " + std::to_string(j) + " in the text has the wrong number of values"));
                }
            }
        }

        CheckedLayer checked;
        checked.name = layer->name();
        checked.type = type;
        checked.bottoms.assign(layer->bottom().begin(), layer->bottom().end());
        checked.tops.assign(layer->top().begin(), layer->top().end());
        checked.top_shapes = context.tops;
        checked.param_shapes = context.params;
        for (int j = 0; j < layer->top_size(); ++j) {
            blobs[layer->top(j)] = context.tops[j];
            available.insert(layer->top(j));
        }
        m_layers.push_back(std::move(checked));
    }
    if (inputs && next_input != inputs->size()) return fail("more input shapes than inputs");
    if (!inputs) {
        m_baseParams.clear();
        for (const CheckedLayer& layer : m_layers) m_baseParams.push_back(layer.param_shapes);
    }
    return true;
}

bool NetCheck::ReadWeights(const unsigned char* data, long long size, NetParameter* weights) {
    m_error.clear();
    if (!ReadProtoFromBinaryArray(const_cast<unsigned char*>(data), size, weights)) {
        return fail("weights do not parse");
    }
    std::string why;
    if (!UpgradeIsSafe(*weights, &why)) return fail("weights: " + why);
    if (!UpgradeNetAsNeeded("network weights in memory", weights)) return fail("weights cannot be upgraded");
    return true;
}

bool NetCheck::CheckWeights(const unsigned char* data, long long size, Net<float>& net) {
    NetParameter weights;
    return ReadWeights(data, size, &weights) && CheckWeights(weights, net);
}

bool NetCheck::CheckWeights(const NetParameter& weights, Net<float>& net) {
    m_error.clear();
    if (weights.layers_size() > 0) return fail("weights: V0/V1 layer list (field 'layers') is not accepted");
    const std::vector<std::string>& names = net.layer_names();
    for (int i = 0; i < weights.layer_size(); ++i) {
        const LayerParameter& source = weights.layer(i);
        size_t target = 0;
        while (target < names.size() && names[target] != source.name()) ++target;
        if (target == names.size()) continue;  // Caffe skips layers the network lacks
        std::vector<boost::shared_ptr<Blob<float>>>& blobs = net.layers()[target]->blobs();
        std::ostringstream where;
        where << "weights of layer " << target << ": ";
        if (static_cast<int>(blobs.size()) != source.blobs_size()) return fail(where.str() + "wrong number of blobs");
        for (int j = 0; j < source.blobs_size(); ++j) {
            if (!blobs[j]->ShapeEquals(source.blobs(j))) return fail(where.str() + "blob " + std::to_string(j) + " has the wrong shape");
            if (!recordValuesFit(source.blobs(j), blobs[j]->count())) {
                return fail(where.str() + "blob " + std::to_string(j) + " has the wrong number of values");
            }
        }
    }
    return true;
}

}  // namespace bundle
}  // namespace caffe
