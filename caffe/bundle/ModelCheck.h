/* The model check: what stands between a model file and Caffe.
 *
 * Caffe aborts the process on a network it cannot build (an unknown layer
 * type or bottom, a wrong blob count or shape, include and exclude rules on
 * one layer, a failed old-format upgrade, a dimension of 0 or less, sizes
 * past INT_MAX) and on weights that do not fit the network. NetCheck decides
 * beforehand, without Caffe aborting, whether Caffe would build a network:
 *   - CheckText() takes network text exactly as Net<float>(text, level,
 *     stages, nullptr) takes it: the full parse, the upgrade of deprecated
 *     input fields (V0/V1 layer lists are refused), phase TEST, the layers'
 *     include/exclude rules, Caffe's own split insertion; then, layer by
 *     layer, a registered and allow-listed type, bottoms produced earlier,
 *     Caffe's in-place and top rules, the blob records the text carries
 *     (which the layer's constructor loads), the type's own parameter check
 *     and a shape walk, with every blob, parameter and buffer bounded.
 *   - CheckWeights() takes a weights record against a built network: blob
 *     counts and shapes of every layer Caffe would copy into, and exactly
 *     the element count of values in each source.
 *   - WalkInputs() repeats the walk with other input shapes, for callers that
 *     reshape the inputs before a forward pass (Caffe reshapes every layer
 *     then, with the same aborts).
 * Any doubt is a refusal: error() says why, naming layers by index and never
 * quoting the text.
 *
 * Layer types are allow-listed by rule: a type without a registered rule is
 * refused, as is one that Caffe's registry does not know. The standard types
 * (Input, Split, Convolution, Pooling, InnerProduct, ReLU, PReLU, Sigmoid,
 * TanH, Dropout, Softmax, Flatten, Reshape, Concat, Slice, Eltwise,
 * BatchNorm, Scale, Bias) come built in; a library with its own layers adds
 * a rule per type with RegisterLayerRule() from its register-all call. */
#ifndef ZRVK_CAFFE_BUNDLE_MODELCHECK_H
#define ZRVK_CAFFE_BUNDLE_MODELCHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "caffe/net.hpp"
#include "caffe/proto/caffe.pb.h"

namespace caffe {
namespace bundle {

/* A blob shape; dimensions are held wide so that the walk sees overflows. */
using Shape = std::vector<int64_t>;

/* Bounds of a checked network, in elements (values of the network's type). */
struct ModelLimits {
    int max_layers = 4096;
    int max_axes = 8;                                /* of any blob */
    int64_t max_blob_elements = int64_t(1) << 26;    /* any one blob, parameter or buffer */
    int64_t max_total_elements = int64_t(1) << 28;   /* all of them together */
};

/* One layer as a rule sees it. The rule checks the layer's parameters against
 * its bottom shapes and fills in the top shapes (one per top), the shapes of
 * the parameter blobs the layer creates (in Caffe's order; a blob record in
 * the text must match them exactly) and of its larger internal buffers. On
 * refusal it sets `why` and returns false. */
struct LayerContext {
    const LayerParameter& param;
    const std::vector<Shape>& bottoms;
    int num_tops;
    std::vector<Shape> tops;
    std::vector<Shape> params;
    std::vector<Shape> buffers;
    std::string why;
};

/* A type's rule. `in_place` says whether a top may be the bottom of the same
 * index (Caffe's in-place computation), which the walk refuses otherwise.
 * `auto_tops` is, for a type whose AutoTopBlobs() is true, the number of tops
 * Caffe completes a shorter top list to (the rule then sees that many). */
using LayerCheckFn = bool (*)(LayerContext& layer);
struct LayerRule {
    LayerCheckFn check = nullptr;
    bool in_place = false;
    int auto_tops = 0;
};

/* Adds or replaces the rule of a layer type (thread-safe). */
void RegisterLayerRule(const std::string& type, LayerRule rule);
/* True when `type` has a rule. */
bool HasLayerRule(const std::string& type);

/* Helpers for rules, each setting layer.why when it returns false. */
bool NeedBlobCounts(LayerContext& layer, int min_bottoms, int max_bottoms, int min_tops, int max_tops);
/* Caffe's CanonicalAxisIndex without its abort. */
bool CanonicalAxis(LayerContext& layer, const Shape& shape, int64_t axis, int* out);
/* A filler that Caffe can run on a blob of this shape without aborting. */
bool FillerFits(LayerContext& layer, const FillerParameter& filler, const Shape& shape);
/* Product of shape[begin, end). */
int64_t CountOf(const Shape& shape, size_t begin = 0, size_t end = SIZE_MAX);

/* What the check learnt about one layer of the network Caffe would build. */
struct CheckedLayer {
    std::string name;
    std::string type;
    std::vector<std::string> bottoms;
    std::vector<std::string> tops;
    std::vector<Shape> top_shapes;
    std::vector<Shape> param_shapes;
};

class NetCheck {
public:
    explicit NetCheck(const ModelLimits& limits = ModelLimits());

    /* True when Net<float>(text, level, stages, nullptr) would build. */
    bool CheckText(const std::string& text, int level = 0, const std::vector<std::string>* stages = nullptr);
    /* After CheckText() succeeded: true when the network takes these input
     * shapes (one per top of its Input layers, in network order). On success
     * layers() describes the network at those shapes. */
    bool WalkInputs(const std::vector<Shape>& input_shapes);
    /* True when CopyTrainedLayersFromArray() of this record would copy into
     * `net` without aborting. The record is parsed and upgraded as that call
     * does; V0/V1 layer lists are refused. */
    bool CheckWeights(const unsigned char* data, long long size, Net<float>& net);
    /* The same for a record from ReadWeights(). */
    bool CheckWeights(const NetParameter& weights, Net<float>& net);
    /* Parses and upgrades a weights record as CopyTrainedLayersFromArray()
     * does, refusing what that upgrade would abort on. */
    bool ReadWeights(const unsigned char* data, long long size, NetParameter* weights);

    const std::string& error() const { return m_error; }
    const std::vector<CheckedLayer>& layers() const { return m_layers; }
    /* Shapes of the network's inputs as the text gives them. */
    const std::vector<Shape>& input_shapes() const { return m_inputShapes; }

private:
    bool fail(const std::string& why);
    bool walk(const std::vector<Shape>* inputs);

    ModelLimits m_limits;
    NetParameter m_built;  /* the filtered network with Caffe's split layers */
    bool m_checked = false;
    /* Parameter shapes of the first walk: fixed once the network is built, so
     * a later walk whose inputs would change them is refused (Caffe aborts
     * or reads past a parameter then). */
    std::vector<std::vector<Shape>> m_baseParams;
    std::vector<CheckedLayer> m_layers;
    std::vector<Shape> m_inputShapes;
    std::string m_error;
};

/* "1x3x224x224" */
std::string ShapeText(const Shape& shape);

/* Refuses what Caffe's upgrade of a NetParameter would abort on or read out
 * of bounds: V0/V1 layer lists and legacy input fields that do not fit
 * together. */
bool UpgradeIsSafe(const NetParameter& param, std::string* why);

}  // namespace bundle
}  // namespace caffe

#endif
