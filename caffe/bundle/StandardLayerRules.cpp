/* Rules of the standard Caffe layer types the model check accepts.
 *
 * Each rule mirrors what the layer's LayerSetUp() and Reshape() in this Caffe
 * snapshot check (with CHECK, i.e. by aborting) and compute: the conditions
 * become refusals, the computed sizes the walk's shapes, in the same integer
 * (or, for pooling, float) arithmetic. Where Caffe would go on with values it
 * does not check but cannot handle (a zero stride or group, a value that does
 * not fit its int, a CUDNN engine in this CPU build, stochastic pooling,
 * whose CPU pass is not implemented), the rule refuses as well. */
#include <algorithm>
#include <climits>
#include <cmath>

#include "bundle/ModelCheck.h"

namespace caffe {
namespace bundle {

void AddStandardLayerRule(const std::string& type, LayerRule rule);  // ModelCheck.cpp

namespace {

/* Bound of kernel, stride, pad and dilation values: far above any real
 * network, low enough that Caffe's int arithmetic on them cannot overflow. */
constexpr int64_t kMaxGeometry = 1 << 16;

/* a * b, saturated (the rules refuse anything that large). */
int64_t mulSat(int64_t a, int64_t b) {
    // INT64_MAX / b rounds down, so the test is true exactly when a * b would overflow. With a
    // zero or negative operand the plain product is returned.
    if (a > 0 && b > 0 && a > INT64_MAX / b) return INT64_MAX;
    return a * b;
}

// Returns false in every case, so that a rule can give its reason and leave in one statement.
bool refuse(LayerContext& layer, const char* why) {
    layer.why = why;
    return false;
}

// An empty list counts as equal: the loop does not run and shapes[0] is not read.
bool sameShapes(const std::vector<Shape>& shapes) {
    for (const Shape& shape : shapes) {
        if (shape != shapes[0]) return false;
    }
    return true;
}

// Each layer parameter message has its own Engine enum, so the caller passes that enum's DEFAULT
// and CAFFE values and the template deduces the type.
template <typename Engine>
bool cpuEngine(LayerContext& layer, Engine engine, Engine default_engine, Engine caffe_engine) {
    if (engine != default_engine && engine != caffe_engine) return refuse(layer, "engine not available in this CPU build");
    return true;
}

// ---------------------------------------------------------------- Input, Split

bool checkInput(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 0, 0, 1, INT_MAX)) return false;
    const InputParameter& p = layer.param.input_param();
    if (p.shape_size() == 0) return refuse(layer, "input without a shape");
    if (p.shape_size() != 1 && p.shape_size() != layer.num_tops) return refuse(layer, "input shapes do not match the tops");
    for (int i = 0; i < layer.num_tops; ++i) {
        // A single shape serves every top; otherwise shape i belongs to top i. The earlier count
        // check keeps the index in range.
        const BlobShape& shape = p.shape(p.shape_size() == 1 ? 0 : i);
        if (shape.dim_size() > kMaxBlobAxes) return refuse(layer, "too many axes");
        // The dimensions are passed on as the text gives them; their signs and sizes are not
        // judged in this rule.
        layer.tops.emplace_back(shape.dim().begin(), shape.dim().end());
    }
    return true;
}

bool checkSplit(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, INT_MAX)) return false;
    layer.tops.assign(layer.num_tops, layer.bottoms[0]);
    return true;
}

// ---------------------------------------------------------------- Convolution

/* Values given once or once per spatial axis (kernel_size, stride, pad,
 * dilation), or by their _h/_w forms; `fallback` when none is given (0 means
 * the value is required). */
bool spatialValues(LayerContext& layer, int axes, const google::protobuf::RepeatedField<uint32_t>& values,
                   bool has_hw, uint32_t h, uint32_t w, int64_t fallback, std::vector<int64_t>* out) {
    out->clear();
    if (has_hw) {
        // When just one of the pair is given, the other arrives as protobuf's default 0. For a
        // kernel or stride the positivity test in checkConvolution() then refuses it; for a pad, 0
        // is a valid value.
        if (axes != 2) return refuse(layer, "_h/_w values need two spatial axes");
        if (values.size() != 0) return refuse(layer, "both a value and its _h/_w form");
        out->push_back(h);
        out->push_back(w);
        return true;
    }
    const int n = values.size();
    if (n == 0) {
        if (fallback == 0) return refuse(layer, "kernel size missing");
        out->assign(axes, fallback);
        return true;
    }
    if (n != 1 && n != axes) return refuse(layer, "value given neither once nor per spatial axis");
    // A single value is repeated: kernel_size 3 on two spatial axes gives {3, 3}.
    for (int i = 0; i < axes; ++i) out->push_back(values.Get(n == 1 ? 0 : i));
    return true;
}

bool checkConvolution(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, INT_MAX, 1, INT_MAX)) return false;
    // One set of weights is applied to each bottom in turn, giving one top per bottom. That is
    // also why all bottoms must have the same shape, and why the first one stands for all below.
    if (layer.num_tops != static_cast<int>(layer.bottoms.size())) return refuse(layer, "tops must match bottoms");
    const ConvolutionParameter& p = layer.param.convolution_param();
    if (!cpuEngine(layer, p.engine(), ConvolutionParameter_Engine_DEFAULT, ConvolutionParameter_Engine_CAFFE)) return false;
    if (!sameShapes(layer.bottoms)) return refuse(layer, "bottoms of different shapes");
    const Shape& in = layer.bottoms[0];
    int axis;
    if (!CanonicalAxis(layer, in, p.axis(), &axis)) return false;
    // Axes before the channel axis are batch axes, those after it spatial. A 4-D bottom with axis
    // 1 leaves 4 - 1 - 1 = 2 spatial axes.
    const int spatial = static_cast<int>(in.size()) - axis - 1;
    if (spatial < 1) return refuse(layer, "no spatial axes after the channel axis");

    std::vector<int64_t> kernel, stride, pad, dilation;
    const bool kernel_hw = p.has_kernel_h() || p.has_kernel_w();
    if (!spatialValues(layer, spatial, p.kernel_size(), kernel_hw, p.kernel_h(), p.kernel_w(), 0, &kernel)) return false;
    if (!spatialValues(layer, spatial, p.stride(), p.has_stride_h() || p.has_stride_w(), p.stride_h(), p.stride_w(), 1, &stride)) return false;
    // Pad may be left out and then means 0, but a fallback of 0 would make spatialValues() refuse
    // the layer as lacking a kernel size, hence -1.
    if (!spatialValues(layer, spatial, p.pad(), p.has_pad_h() || p.has_pad_w(), p.pad_h(), p.pad_w(), -1, &pad)) return false;
    for (int64_t& v : pad) v = v < 0 ? 0 : v;  // the -1 above stands for "no pad given"
    if (!spatialValues(layer, spatial, p.dilation(), false, 0, 0, 1, &dilation)) return false;
    for (int i = 0; i < spatial; ++i) {
        // Must come before the size computation below, which divides by the stride.
        if (kernel[i] < 1 || stride[i] < 1 || dilation[i] < 1) return refuse(layer, "kernel, stride and dilation must be positive");
        if (kernel[i] > kMaxGeometry || stride[i] > kMaxGeometry || pad[i] > kMaxGeometry || dilation[i] > kMaxGeometry) {
            return refuse(layer, "kernel, stride, pad or dilation too large");
        }
    }
    const int64_t channels = in[axis];
    const int64_t outputs = p.num_output();
    const int64_t group = p.group();
    if (outputs < 1 || outputs > INT_MAX) return refuse(layer, "num_output must be positive");
    if (group < 1 || group > INT_MAX) return refuse(layer, "group must be positive");
    // Both tests divide by group, so they have to follow the check that group is at least 1.
    if (channels % group != 0 || outputs % group != 0) return refuse(layer, "channels and num_output must be multiples of group");

    Shape top(in.begin(), in.begin() + axis);
    top.push_back(outputs);
    // An output sees just the channels of its own group: 32 channels, 64 outputs and group 4 give
    // weights {64, 8, kernel...}. The loop below appends the kernel sizes.
    Shape weights = {outputs, channels / group};
    // The im2col buffer has one row per channel and kernel position: 64 channels with a 3x3 kernel
    // give 64 * 9 = 576. The output sizes are appended in the loop.
    Shape column = {channels / group * CountOf(kernel) * group};
    for (int i = 0; i < spatial; ++i) {
        // The input span of a dilated kernel: kernel 3 with dilation 2 covers 2 * (3 - 1) + 1 = 5
        // values. For input 224, pad 3, kernel 7, stride 2 and dilation 1 the extent is 7 and the
        // output (224 + 6 - 7) / 2 + 1 = 112.
        const int64_t extent = dilation[i] * (kernel[i] - 1) + 1;
        // The bound is 2^32 / 4 = 2^30. Kernel and dilation at their own limits would multiply to
        // about 2^32, which no longer fits Caffe's int.
        if (extent > kMaxGeometry * kMaxGeometry / 4) return refuse(layer, "kernel extent too large");
        // C++ division, as Caffe's: toward zero.
        const int64_t size = (in[axis + 1 + i] + 2 * pad[i] - extent) / stride[i] + 1;
        top.push_back(size);
        weights.push_back(kernel[i]);
        column.push_back(size);
    }
    layer.tops.assign(layer.num_tops, top);
    // Weights go in before the bias: blob records in the text are matched against this list by
    // position.
    layer.params.push_back(weights);
    if (!FillerFits(layer, p.weight_filler(), weights)) return false;
    if (p.bias_term()) {
        layer.params.push_back({outputs});
        if (!FillerFits(layer, p.bias_filler(), {outputs})) return false;
        // One value per spatial position of the output, so the batch and channel axes are left out
        // of the count.
        layer.buffers.push_back({CountOf(top, axis + 1)});  // bias multiplier
    }
    layer.buffers.push_back(column);  // im2col buffer, reshaped even when unused
    return true;
}

// ---------------------------------------------------------------- Pooling

bool checkPooling(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const PoolingParameter& p = layer.param.pooling_param();
    if (!cpuEngine(layer, p.engine(), PoolingParameter_Engine_DEFAULT, PoolingParameter_Engine_CAFFE)) return false;
    if (p.pool() != PoolingParameter_PoolMethod_MAX && p.pool() != PoolingParameter_PoolMethod_AVE) {
        return refuse(layer, "only MAX and AVE pooling run on the CPU");
    }
    const Shape& in = layer.bottoms[0];
    if (in.size() != 4) return refuse(layer, "pooling needs a 4-D bottom");
    if (p.global_pooling()) {
        if (p.has_kernel_size() || p.has_kernel_h() || p.has_kernel_w()) return refuse(layer, "global pooling with a kernel size");
    } else {
        // The two negations are equal when both forms are given or neither is, so exactly one of
        // kernel_size and the complete kernel_h/kernel_w pair has to be present.
        if (!p.has_kernel_size() == !(p.has_kernel_h() && p.has_kernel_w())) return refuse(layer, "kernel_size or kernel_h and kernel_w");
    }
    // Unlike the kernel, pad and stride may be left out altogether, in which case Caffe's defaults
    // of 0 and 1 apply. What is refused is half a pair, or a pair next to the single value.
    if (!((!p.has_pad() && p.has_pad_h() && p.has_pad_w()) || (!p.has_pad_h() && !p.has_pad_w()))) {
        return refuse(layer, "pad or pad_h and pad_w");
    }
    if (!((!p.has_stride() && p.has_stride_h() && p.has_stride_w()) || (!p.has_stride_h() && !p.has_stride_w()))) {
        return refuse(layer, "stride or stride_h and stride_w");
    }
    const int64_t height = in[2], width = in[3];
    int64_t kernel_h, kernel_w;
    if (p.global_pooling()) {
        // The window covers the whole plane. With pad 0 and stride 1, required further down, the
        // formula gives (height - height) / 1 + 1 = 1 for each output side.
        kernel_h = height;
        kernel_w = width;
    } else if (p.has_kernel_size()) {
        kernel_h = kernel_w = p.kernel_size();
    } else {
        kernel_h = p.kernel_h();
        kernel_w = p.kernel_w();
    }
    // Testing has_pad_h for both sides is enough, since the check above lets pad_h and pad_w
    // through only as a pair. The same holds for the strides.
    const int64_t pad_h = p.has_pad_h() ? p.pad_h() : p.pad();
    const int64_t pad_w = p.has_pad_h() ? p.pad_w() : p.pad();
    const int64_t stride_h = p.has_stride_h() ? p.stride_h() : p.stride();
    const int64_t stride_w = p.has_stride_h() ? p.stride_w() : p.stride();
    if (kernel_h < 1 || kernel_w < 1) return refuse(layer, "kernel must be positive");
    if (stride_h < 1 || stride_w < 1) return refuse(layer, "stride must be positive");
    // A global kernel is the bottom's own size and not a value from the parameters, so this limit
    // does not apply to it.
    if (!p.global_pooling() && (kernel_h > kMaxGeometry || kernel_w > kMaxGeometry)) return refuse(layer, "kernel too large");
    if (stride_h > kMaxGeometry || stride_w > kMaxGeometry || pad_h > kMaxGeometry || pad_w > kMaxGeometry) {
        return refuse(layer, "stride or pad too large");
    }
    if (p.global_pooling() && (pad_h != 0 || pad_w != 0 || stride_h != 1 || stride_w != 1)) {
        return refuse(layer, "global pooling needs pad 0 and stride 1");
    }
    // A pad as large as the kernel would put the first window entirely into the padding, with no
    // input value under it.
    if ((pad_h != 0 || pad_w != 0) && (pad_h >= kernel_h || pad_w >= kernel_w)) return refuse(layer, "pad must be below the kernel");
    // Caffe's own arithmetic: int numerator, float division, ceil or floor.
    const bool ceil_mode = p.round_mode() == PoolingParameter_RoundMode_CEIL;
    // Size 224, kernel 3, stride 2 and no pad give 221 / 2 = 110.5, so 112 outputs when rounding
    // up and 111 when rounding down. A float holds integers exactly only up to 2^24, so exact
    // integer arithmetic could differ from Caffe's result for large sizes.
    auto pooled = [&](int64_t size, int64_t pad, int64_t kernel, int64_t stride) {
        const float ratio = static_cast<float>(static_cast<int>(size + 2 * pad - kernel)) / static_cast<int>(stride);
        return static_cast<int64_t>(static_cast<int>(ceil_mode ? std::ceil(ratio) : std::floor(ratio))) + 1;
    };
    int64_t pooled_h = pooled(height, pad_h, kernel_h, stride_h);
    int64_t pooled_w = pooled(width, pad_w, kernel_w, stride_w);
    // Window i starts at i * stride - pad, so rounding up can add one that starts past the input.
    // Height 4, pad 1, kernel 2 and stride 3 give ceil(4 / 3) + 1 = 3 windows; the last has 2 * 3
    // = 6 >= 5, and 2 remain.
    if (pad_h != 0 || pad_w != 0) {
        if ((pooled_h - 1) * stride_h >= height + pad_h) --pooled_h;
        if ((pooled_w - 1) * stride_w >= width + pad_w) --pooled_w;
        // Caffe drops one window at most and then aborts if the last still starts too far out, so
        // the same condition is tested again after the decrement.
        if ((pooled_h - 1) * stride_h >= height + pad_h || (pooled_w - 1) * stride_w >= width + pad_w) {
            return refuse(layer, "last pooling window starts in the padding");
        }
    }
    const Shape top = {in[0], in[1], pooled_h, pooled_w};
    layer.tops.push_back(top);
    if (p.pool() == PoolingParameter_PoolMethod_MAX) layer.buffers.push_back(top);  // argmax
    return true;
}

// ---------------------------------------------------------------- InnerProduct

bool checkInnerProduct(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const InnerProductParameter& p = layer.param.inner_product_param();
    const Shape& in = layer.bottoms[0];
    int axis;
    if (!CanonicalAxis(layer, in, p.axis(), &axis)) return false;
    const int64_t outputs = p.num_output();
    if (outputs < 1 || outputs > INT_MAX) return refuse(layer, "num_output must be positive");
    // All axes from axis on are flattened into one input vector: a bottom {8, 256, 6, 6} with axis
    // 1 gives k = 9216, and the top keeps just the leading {8} before num_output.
    const int64_t k = CountOf(in, axis);
    Shape top(in.begin(), in.begin() + axis);
    top.push_back(outputs);
    layer.tops.push_back(top);
    // Transposing swaps the two axes. The element count stays the same, but a stored blob record
    // has to match the order given here.
    const Shape weights = p.transpose() ? Shape{k, outputs} : Shape{outputs, k};
    layer.params.push_back(weights);
    if (!FillerFits(layer, p.weight_filler(), weights)) return false;
    if (p.bias_term()) {
        layer.params.push_back({outputs});
        if (!FillerFits(layer, p.bias_filler(), {outputs})) return false;
        // One value per input vector, that is, the product of the axes before axis.
        layer.buffers.push_back({CountOf(in, 0, axis)});  // bias multiplier
    }
    return true;
}

// ---------------------------------------------------------------- element-wise

bool checkReLU(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const ReLUParameter& p = layer.param.relu_param();
    if (!cpuEngine(layer, p.engine(), ReLUParameter_Engine_DEFAULT, ReLUParameter_Engine_CAFFE)) return false;
    layer.tops.push_back(layer.bottoms[0]);
    return true;
}

bool checkSigmoid(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const SigmoidParameter& p = layer.param.sigmoid_param();
    if (!cpuEngine(layer, p.engine(), SigmoidParameter_Engine_DEFAULT, SigmoidParameter_Engine_CAFFE)) return false;
    layer.tops.push_back(layer.bottoms[0]);
    return true;
}

bool checkTanH(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const TanHParameter& p = layer.param.tanh_param();
    if (!cpuEngine(layer, p.engine(), TanHParameter_Engine_DEFAULT, TanHParameter_Engine_CAFFE)) return false;
    layer.tops.push_back(layer.bottoms[0]);
    return true;
}

bool checkDropout(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    // The test below is written as a negated range so that NaN, which fails both comparisons, is
    // refused as well.
    const float ratio = layer.param.dropout_param().dropout_ratio();
    // Caffe turns the ratio into an unsigned threshold: outside [0, 1) that
    // conversion is undefined.
    if (!(ratio >= 0.f && ratio < 1.f)) return refuse(layer, "dropout_ratio must be in [0, 1)");
    layer.tops.push_back(layer.bottoms[0]);
    layer.buffers.push_back(layer.bottoms[0]);  // mask
    return true;
}

bool checkPReLU(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const PReLUParameter& p = layer.param.prelu_param();
    const Shape& in = layer.bottoms[0];
    // Caffe reads the channels through the legacy 4-D accessor.
    if (in.size() < 2 || in.size() > 4) return refuse(layer, "PReLU needs a bottom of 2 to 4 axes");
    // A shared slope is a blob with no axes, holding a single value; otherwise there is one slope
    // per channel.
    const Shape slopes = p.channel_shared() ? Shape{} : Shape{in[1]};
    layer.params.push_back(slopes);
    // Without a filler in the text Caffe fills the slopes with a constant of its own, so there is
    // nothing to check.
    if (p.has_filler() && !FillerFits(layer, p.filler(), slopes)) return false;
    layer.tops.push_back(in);
    layer.buffers.push_back({CountOf(in, 1)});  // multiplier
    layer.buffers.push_back({CountOf(in, 1)});  // backward buffer
    layer.buffers.push_back(in);                // copy of the bottom when in place
    return true;
}

bool checkSoftmax(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const SoftmaxParameter& p = layer.param.softmax_param();
    if (!cpuEngine(layer, p.engine(), SoftmaxParameter_Engine_DEFAULT, SoftmaxParameter_Engine_CAFFE)) return false;
    const Shape& in = layer.bottoms[0];
    int axis;
    if (!CanonicalAxis(layer, in, p.axis(), &axis)) return false;
    layer.tops.push_back(in);
    // The scale buffer holds one sum per position outside the softmax axis: {2, 10, 4} with axis 1
    // gives {2, 1, 4}, and the other buffer is a row of 10.
    Shape scale = in;
    scale[axis] = 1;
    layer.buffers.push_back({in[axis]});
    layer.buffers.push_back(scale);
    return true;
}

// ---------------------------------------------------------------- shape changes

bool checkFlatten(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const FlattenParameter& p = layer.param.flatten_param();
    const Shape& in = layer.bottoms[0];
    int start, end;
    if (!CanonicalAxis(layer, in, p.axis(), &start) || !CanonicalAxis(layer, in, p.end_axis(), &end)) return false;
    // An axis exactly one past end_axis is let through: the flattened range is then empty, and the
    // top gains an axis at that place.
    if (start > end + 1) return refuse(layer, "end_axis before axis");
    Shape top(in.begin(), in.begin() + start);
    // For a bottom {2, 3, 4} with axis 1 and end_axis -1 the range is 3 * 4, so the top is {2,
    // 12}.
    top.push_back(CountOf(in, start, end + 1));
    top.insert(top.end(), in.begin() + end + 1, in.end());
    layer.tops.push_back(top);
    return true;
}

bool checkReshape(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const ReshapeParameter& p = layer.param.reshape_param();
    const Shape& in = layer.bottoms[0];
    const int64_t n = static_cast<int64_t>(in.size());
    const BlobShape& target = p.shape();
    if (target.dim_size() > kMaxBlobAxes) return refuse(layer, "too many axes");
    int inferred = -1;
    std::vector<int> copies;
    int64_t constant = 1;
    // Sorts the target dimensions: 0 copies a bottom axis, -1 is inferred from the count, and
    // positive values multiply into constant. Since constant is checked after each factor and no
    // factor exceeds INT_MAX, the 64-bit product cannot overflow.
    for (int i = 0; i < target.dim_size(); ++i) {
        const int64_t dim = target.dim(i);
        if (dim < -1 || dim > INT_MAX) return refuse(layer, "reshape dimension out of range");
        if (dim == 0) {
            copies.push_back(i);
        } else if (dim == -1) {
            if (inferred != -1) return refuse(layer, "more than one inferred dimension");
            inferred = i;
        } else {
            constant *= dim;
            if (constant > INT_MAX) return refuse(layer, "reshape too large");
        }
    }
    // A negative axis counts from one past the last axis, so -1 on a 4-axis bottom gives start 4
    // and appends the new dimensions. This is why CanonicalAxis(), where -1 means the last axis,
    // is not used.
    const int64_t start = p.axis() >= 0 ? p.axis() : n + p.axis() + 1;
    if (start < 0 || start > n) return refuse(layer, "axis out of range");
    if (p.num_axes() < -1) return refuse(layer, "num_axes below -1");
    // The bottom's axes [start, end) are replaced by the target dimensions; those before and after
    // are kept. With num_axes -1 everything from start on is replaced.
    const int64_t end = p.num_axes() == -1 ? n : start + p.num_axes();
    if (end > n) return refuse(layer, "axis + num_axes out of range");
    Shape top(in.begin(), in.begin() + start);
    top.insert(top.end(), target.dim().begin(), target.dim().end());
    top.insert(top.end(), in.begin() + end, in.end());
    // Target dimension c sits at start + c in the top and copies the bottom axis of the same
    // index. The copies are resolved before the inferred dimension, whose computation reads them.
    for (int c : copies) {
        if (n <= start + c) return refuse(layer, "a 0 dimension without a bottom axis to copy");
        top[start + c] = in[start + c];
    }
    if (inferred >= 0) {
        // Everything but the inferred dimension is multiplied up. Bottom {2, 3, 4} with target {0,
        // -1} copies the 2, so the count is 2 and the inferred dimension 24 / 2 = 12. Refusing a
        // count below 1 also keeps the remainder below from dividing by zero.
        int64_t explicit_count = mulSat(mulSat(constant, CountOf(in, 0, start)), CountOf(in, end));
        for (int c : copies) explicit_count = mulSat(explicit_count, top[start + c]);
        if (explicit_count < 1 || explicit_count > INT_MAX) return refuse(layer, "reshape too large");
        if (CountOf(in) % explicit_count != 0) return refuse(layer, "count not divisible by the given dimensions");
        top[start + inferred] = CountOf(in) / explicit_count;
    }
    // Needed mainly when no dimension is inferred: target {5, 5} for a bottom of 24 values gets
    // this far and is refused here.
    if (CountOf(top) != CountOf(in)) return refuse(layer, "reshape changes the count");
    layer.tops.push_back(top);
    return true;
}

bool checkConcat(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, INT_MAX, 1, 1)) return false;
    const ConcatParameter& p = layer.param.concat_param();
    if (p.has_axis() && p.has_concat_dim()) return refuse(layer, "both axis and concat_dim");
    const Shape& first = layer.bottoms[0];
    int axis;
    if (p.has_concat_dim()) {
        // The field is unsigned; a value past INT_MAX becomes negative in the cast and is refused
        // by the range test.
        const int64_t dim = static_cast<int>(p.concat_dim());
        if (dim < 0 || dim >= static_cast<int64_t>(first.size())) return refuse(layer, "concat_dim out of range");
        axis = static_cast<int>(dim);
    } else if (!CanonicalAxis(layer, first, p.axis(), &axis)) {
        return false;
    }
    Shape top = first;
    for (size_t i = 1; i < layer.bottoms.size(); ++i) {
        const Shape& other = layer.bottoms[i];
        if (other.size() != first.size()) return refuse(layer, "bottoms with different numbers of axes");
        for (size_t j = 0; j < first.size(); ++j) {
            if (static_cast<int>(j) != axis && other[j] != first[j]) return refuse(layer, "bottoms differ outside the concat axis");
        }
        // Just the concat axis adds up: {1, 64, 28, 28} and {1, 32, 28, 28} give 96 channels.
        // Checking after each bottom keeps the running sum far from the 64-bit limit.
        top[axis] += other[axis];
        if (top[axis] > INT_MAX) return refuse(layer, "concat axis too large");
    }
    layer.tops.push_back(top);
    return true;
}

bool checkSlice(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, INT_MAX)) return false;
    const SliceParameter& p = layer.param.slice_param();
    if (p.has_axis() && p.has_slice_dim()) return refuse(layer, "both axis and slice_dim");
    const Shape& in = layer.bottoms[0];
    int axis;
    if (p.has_slice_dim()) {
        const int64_t dim = static_cast<int>(p.slice_dim());
        if (dim < 0 || dim >= static_cast<int64_t>(in.size())) return refuse(layer, "slice_dim out of range");
        axis = static_cast<int>(dim);
    } else if (!CanonicalAxis(layer, in, p.axis(), &axis)) {
        return false;
    }
    const int64_t length = in[axis];
    Shape top = in;
    if (p.slice_point_size() > 0) {
        // The points are the inner borders, one fewer than the tops: length 10 with points 3 and 7
        // gives pieces of 3, 4 and 3.
        if (p.slice_point_size() != layer.num_tops - 1) return refuse(layer, "slice points do not match the tops");
        if (layer.num_tops > length) return refuse(layer, "more tops than the slice axis is long");
        int64_t prev = 0;
        for (int i = 0; i < p.slice_point_size(); ++i) {
            const int64_t point = static_cast<int>(p.slice_point(i));
            // Because prev starts at 0, a first point of 0 is refused too, as is a point that the
            // cast made negative. No piece made in this loop can be empty.
            if (point <= prev) return refuse(layer, "slice points must increase");
            top[axis] = point - prev;
            layer.tops.push_back(top);
            prev = point;
        }
        top[axis] = length - prev;  // 0 or less is refused with the shapes
        layer.tops.push_back(top);
    } else {
        // NeedBlobCounts() has required at least one top, so the division is defined.
        if (length % layer.num_tops != 0) return refuse(layer, "tops do not divide the slice axis");
        top[axis] = length / layer.num_tops;
        layer.tops.assign(layer.num_tops, top);
    }
    return true;
}

bool checkEltwise(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 2, INT_MAX, 1, 1)) return false;
    const EltwiseParameter& p = layer.param.eltwise_param();
    if (p.coeff_size() != 0 && p.coeff_size() != static_cast<int>(layer.bottoms.size())) {
        return refuse(layer, "coefficients do not match the bottoms");
    }
    if (p.operation() == EltwiseParameter_EltwiseOp_PROD && p.coeff_size() > 0) return refuse(layer, "coefficients with PROD");
    if (!sameShapes(layer.bottoms)) return refuse(layer, "bottoms of different shapes");
    layer.tops.push_back(layer.bottoms[0]);
    // MAX remembers for each element which bottom supplied the value; SUM and PROD need no such
    // buffer.
    if (p.operation() == EltwiseParameter_EltwiseOp_MAX) layer.buffers.push_back(layer.bottoms[0]);
    return true;
}

// ---------------------------------------------------------------- normalisation

bool checkBatchNorm(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 1, 1, 1)) return false;
    const Shape& in = layer.bottoms[0];
    // Reshape() compares shape(1) with the channels: two axes at least.
    if (in.size() < 2) return refuse(layer, "BatchNorm needs a bottom of 2 axes or more");
    const int64_t channels = in[1];
    // The learnt blobs are running statistics, not weights for a solver, and Caffe insists on a
    // zero rate for them. An empty param entry is refused as well, because lr_mult defaults to 1.
    for (int i = 0; i < std::min(layer.param.param_size(), 3); ++i) {
        if (layer.param.param(i).lr_mult() != 0.f) return refuse(layer, "BatchNorm statistics with a learning rate");
    }
    // Running mean, running variance and the one-element factor that scales both, in the order in
    // which a weights record stores them.
    layer.params = {{channels}, {channels}, {1}};
    layer.tops.push_back(in);
    // Mean and variance per channel, two blobs of the bottom's size, multipliers over the batch
    // and over the spatial axes, and one value per channel and batch item.
    layer.buffers = {{channels}, {channels}, in, in, {in[0]}, {CountOf(in, 2)}, {channels * in[0]}};
    return true;
}

/* Shape of the scale or bias blob a Scale or Bias layer makes from its
 * bottom: bottom[axis, axis + num_axes), num_axes -1 for "to the end". */
bool factorShape(LayerContext& layer, const Shape& in, int64_t axis_value, int64_t num_axes, Shape* out, int* axis) {
    if (!CanonicalAxis(layer, in, axis_value, axis)) return false;
    if (num_axes < -1) return refuse(layer, "num_axes below -1");
    // Has to precede the iterator arithmetic below, which would otherwise run past the end of the
    // bottom's shape.
    if (num_axes >= 0 && static_cast<int64_t>(in.size()) < *axis + num_axes) return refuse(layer, "num_axes past the bottom's axes");
    const auto begin = in.begin() + *axis;
    // Bottom {8, 64, 7, 7} with axis 1 and num_axes 1 gives {64}, with -1 it gives {64, 7, 7}, and
    // num_axes 0 gives an empty shape, a single factor for the whole bottom.
    out->assign(begin, num_axes == -1 ? in.end() : begin + num_axes);
    return true;
}

/* A second bottom used as the factor: its axes must match the first's. */
bool factorBottom(LayerContext& layer, const Shape& in, const Shape& factor, int64_t axis_value, int* axis) {
    *axis = 0;
    // A factor without axes applies to the whole bottom, so the layer's axis value is not even
    // looked at and *axis stays 0.
    if (!factor.empty() && !CanonicalAxis(layer, in, axis_value, axis)) return false;
    // Guards the loop below, which indexes the bottom up to *axis + factor.size() - 1.
    if (in.size() < *axis + factor.size()) return refuse(layer, "second bottom extends past the first");
    for (size_t i = 0; i < factor.size(); ++i) {
        if (in[*axis + i] != factor[i]) return refuse(layer, "second bottom does not match the first");
    }
    return true;
}

/* The bias part of a Bias layer, or of a Scale layer with bias_term. */
bool biasPart(LayerContext& layer, const Shape& in, int64_t axis_value, int64_t num_axes, const FillerParameter& filler) {
    Shape bias;
    int axis;
    if (!factorShape(layer, in, axis_value, num_axes, &bias, &axis)) return false;
    if (!FillerFits(layer, filler, bias)) return false;
    layer.params.push_back(bias);
    // The multiplier spans the axes after the bias: bottom {8, 64, 7, 7} and bias {64} at axis 1
    // give 7 * 7 = 49. An empty bias applies to every value, so the count then starts at axis 0.
    layer.buffers.push_back({CountOf(in, bias.empty() ? 0 : axis + bias.size())});  // bias multiplier
    return true;
}

bool checkScale(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 2, 1, 1)) return false;
    const ScaleParameter& p = layer.param.scale_param();
    const Shape& in = layer.bottoms[0];
    Shape scale;
    int axis;
    if (layer.bottoms.size() == 1) {
        if (!factorShape(layer, in, p.axis(), p.num_axes(), &scale, &axis)) return false;
        if (p.has_filler() && !FillerFits(layer, p.filler(), scale)) return false;
        // Pushed before biasPart() adds the bias, which fixes the blob order. With two bottoms the
        // scale is no parameter, and a bias is then the layer's sole blob.
        layer.params.push_back(scale);
        // A single factor has nothing before it: with axis 0 the inner count below takes in the
        // whole bottom.
        if (scale.empty()) axis = 0;
    } else {
        scale = layer.bottoms[1];
        if (!factorBottom(layer, in, scale, p.axis(), &axis)) return false;
    }
    if (p.bias_term()) {
        // With a second bottom the bias covers as many axes as that bottom has, and num_axes is
        // ignored.
        const int64_t bias_axes = layer.bottoms.size() > 1 ? static_cast<int64_t>(layer.bottoms[1].size()) : p.num_axes();
        if (!biasPart(layer, in, p.axis(), bias_axes, p.bias_filler())) return false;
    }
    // The bottom is seen as outer x scale x inner. For {8, 64, 7, 7} with scale {64} at axis 1,
    // outer is 8 and inner 49, so the buffers below hold 8 * 64 = 512 and max(8, 49) = 49 values.
    const int64_t outer = CountOf(in, 0, axis);
    const int64_t inner = CountOf(in, axis + scale.size());
    layer.tops.push_back(in);
    layer.buffers.push_back(in);  // copy of the bottom when in place
    layer.buffers.push_back({outer * CountOf(scale)});
    layer.buffers.push_back({std::max(outer, inner)});
    return true;
}

bool checkBias(LayerContext& layer) {
    if (!NeedBlobCounts(layer, 1, 2, 1, 1)) return false;
    const BiasParameter& p = layer.param.bias_param();
    const Shape& in = layer.bottoms[0];
    // With one bottom the bias is a learnt blob, which biasPart() records; with two it is the
    // second bottom, and no parameter shape is added.
    if (layer.bottoms.size() == 1) {
        if (!biasPart(layer, in, p.axis(), p.num_axes(), p.filler())) return false;
    } else {
        int axis;
        if (!factorBottom(layer, in, layer.bottoms[1], p.axis(), &axis)) return false;
        layer.buffers.push_back({CountOf(in, axis + layer.bottoms[1].size())});
    }
    layer.tops.push_back(in);
    return true;
}

}  // namespace

void RegisterStandardLayerRules() {
    // One row per type. in_place is false for Flatten and Reshape because Caffe itself aborts on
    // them in place; a type marked true may overwrite its bottom.
    struct Entry {
        const char* type;
        LayerCheckFn check;
        bool in_place;
    };
    static const Entry kRules[] = {
        {"Input", checkInput, false},           {"Split", checkSplit, false},
        {"Convolution", checkConvolution, false}, {"Pooling", checkPooling, false},
        {"InnerProduct", checkInnerProduct, false}, {"ReLU", checkReLU, true},
        {"PReLU", checkPReLU, true},            {"Sigmoid", checkSigmoid, true},
        {"TanH", checkTanH, true},              {"Dropout", checkDropout, true},
        {"Softmax", checkSoftmax, true},        {"Flatten", checkFlatten, false},
        {"Reshape", checkReshape, false},       {"Concat", checkConcat, false},
        {"Slice", checkSlice, false},           {"Eltwise", checkEltwise, false},
        {"BatchNorm", checkBatchNorm, true},    {"Scale", checkScale, true},
        {"Bias", checkBias, true},
    };
    // auto_tops keeps its default of 0, so none of these types has its list of tops completed. A
    // new standard type needs a row above as well as its check function.
    for (const Entry& entry : kRules) {
        LayerRule rule;
        rule.check = entry.check;
        rule.in_place = entry.in_place;
        AddStandardLayerRule(entry.type, rule);
    }
}

}  // namespace bundle
}  // namespace caffe
