#include "frcnn/ROIPoolingLayer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace caffe {

namespace {

template <typename Dtype>
int AxisOr1(const Blob<Dtype>* blob, int axis) {
    return blob->num_axes() > axis ? blob->shape(axis) : 1;
}

/* A region corner in feature cells, rounded half away from zero; clamped
 * first so that the conversion is defined and later sums cannot overflow. */
int64_t ToCell(double v, double scale) {
    const double limit = double(int64_t(1) << 40);
    if (std::isnan(v * scale)) return 0;  // 0 times an infinite scale
    return int64_t(std::round(std::min(std::max(v * scale, -limit), limit)));
}

int64_t Clip(int64_t v, int64_t hi) { return std::min(std::max(v, int64_t(0)), hi); }

}  // namespace

template <typename Dtype>
void ROIPoolingLayerBase<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>&, const std::vector<Blob<Dtype>*>&) {
    const ROIPoolingParameter& p = this->layer_param_.roi_pooling_param();
    // The model check bounds the grid; a direct caller past INT_MAX gets none.
    m_pooledH = p.pooled_h() > uint32_t(std::numeric_limits<int>::max()) ? 0 : int(p.pooled_h());
    m_pooledW = p.pooled_w() > uint32_t(std::numeric_limits<int>::max()) ? 0 : int(p.pooled_w());
    m_spatialScale = p.spatial_scale();
}

template <typename Dtype>
void ROIPoolingLayerBase<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                         const std::vector<Blob<Dtype>*>& top) {
    m_channels = AxisOr1(bottom[0], 1);
    m_height = AxisOr1(bottom[0], 2);
    m_width = AxisOr1(bottom[0], 3);
    const int rois = bottom[1]->num_axes() > 0 ? bottom[1]->shape(0) : 1;
    const std::vector<int> shape = {rois, m_channels, m_pooledH, m_pooledW};
    top[0]->Reshape(shape);
    m_argmax.Reshape(shape);
}

template <typename Dtype>
void ROIPoolingLayerBase<Dtype>::Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                                             const std::vector<Blob<Dtype>*>& top) {
    const int64_t total = top[0]->count();
    if (total == 0) return;  // a blob of no elements has no memory to ask for
    Dtype* out = top[0]->mutable_cpu_data();
    int* arg = m_argmax.mutable_cpu_data();
    std::fill(out, out + total, Dtype(-3.4028235e38));
    std::fill(arg, arg + m_argmax.count(), -1);

    const int64_t C = m_channels, H = m_height, W = m_width, PH = m_pooledH, PW = m_pooledW;
    const int64_t R = top[0]->shape(0);
    const int64_t batch = bottom[0]->num_axes() > 0 ? bottom[0]->shape(0) : 1;
    const int64_t have_rows = bottom[1]->count() / 5;
    const Dtype* map = bottom[0]->cpu_data();
    const Dtype* rois = bottom[1]->cpu_data();
    const double scale = m_spatialScale;
    const int64_t per_roi = C * PH * PW;

    for (int64_t r = 0; r < R; ++r) {
        Dtype* o = out + r * per_roi;
        int* a = arg + r * per_roi;
        const Dtype* roi = rois + 5 * r;
        bool usable = r < have_rows;
        for (int i = 0; usable && i < 5; ++i) usable = std::isfinite(double(roi[i]));
        // The index is compared before it becomes an integer (it may be huge).
        const double index = usable ? std::trunc(double(roi[0])) : -1.0;
        const int64_t b = index >= 0 && index < double(batch) ? int64_t(index) : -1;
        if (b < 0) {
            std::fill(o, o + per_roi, Dtype(0));
            continue;
        }
        const int64_t x1 = ToCell(roi[1], scale), y1 = ToCell(roi[2], scale);
        const int64_t x2 = ToCell(roi[3], scale), y2 = ToCell(roi[4], scale);
        const int64_t roi_h = std::max(y2 - y1 + 1, int64_t(1)), roi_w = std::max(x2 - x1 + 1, int64_t(1));
        const Dtype bin_h = Dtype(roi_h) / Dtype(PH), bin_w = Dtype(roi_w) / Dtype(PW);
        const Dtype* image = map + b * C * H * W;
        for (int64_t c = 0; c < C; ++c) {
            const Dtype* plane = image + c * H * W;
            for (int64_t ph = 0; ph < PH; ++ph) {
                const int64_t hs = Clip(int64_t(std::floor(Dtype(ph) * bin_h)) + y1, H);
                const int64_t he = Clip(int64_t(std::ceil(Dtype(ph + 1) * bin_h)) + y1, H);
                for (int64_t pw = 0; pw < PW; ++pw) {
                    const int64_t ws = Clip(int64_t(std::floor(Dtype(pw) * bin_w)) + x1, W);
                    const int64_t we = Clip(int64_t(std::ceil(Dtype(pw + 1) * bin_w)) + x1, W);
                    const int64_t at = (c * PH + ph) * PW + pw;
                    if (he <= hs || we <= ws) {
                        o[at] = 0;
                        a[at] = -1;
                        continue;
                    }
                    int64_t best = hs * W + ws;
                    Dtype value = plane[best];
                    for (int64_t h = hs; h < he; ++h)
                        for (int64_t w = ws; w < we; ++w)
                            if (plane[h * W + w] > value) {
                                value = plane[h * W + w];
                                best = h * W + w;
                            }
                    o[at] = value;
                    a[at] = int(best);
                }
            }
        }
    }
}

template class ROIPoolingLayerBase<float>;
template class ROIPoolingLayerBase<double>;
template class ROIPoolingLayer<float>;
template class ROIPoolingLayer<double>;
template class FullROIPoolingLayer<float>;
template class FullROIPoolingLayer<double>;

}  // namespace caffe
