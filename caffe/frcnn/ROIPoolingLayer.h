/* ROI max pooling: "ROIPooling" and "FullROIPooling" (one behaviour).
 *
 * Bottoms: 0 the feature map num x C x H x W; 1 the regions, R rows of
 * (image index, x1, y1, x2, y2) in image pixels. Top: R x C x pooled_h x
 * pooled_w, each region cut out at spatial_scale (corners rounded half away
 * from zero) and max-pooled onto the grid; argmax() holds, per output, the
 * chosen position row x W + column in its plane, -1 for an empty bin (value
 * 0). A region whose image index is outside the batch or whose values are not
 * finite, or a row missing from a short region blob, gives empty bins. */
#ifndef ZRVK_CAFFE_FRCNN_ROIPOOLINGLAYER_H
#define ZRVK_CAFFE_FRCNN_ROIPOOLINGLAYER_H

#include <vector>

#include "caffe/blob.hpp"
#include "caffe/layer.hpp"

namespace caffe {

template <typename Dtype>
class ROIPoolingLayerBase : public Layer<Dtype> {
public:
    explicit ROIPoolingLayerBase(const LayerParameter& param) : Layer<Dtype>(param) {}

    void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Reshape(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    int MinBottomBlobs() const override { return 2; }
    int MaxBottomBlobs() const override { return 2; }
    int MinTopBlobs() const override { return 1; }
    int MaxTopBlobs() const override { return 1; }

    const Blob<int>& argmax() const { return m_argmax; }

protected:
    void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom, const std::vector<Blob<Dtype>*>& top) override;
    void Backward_cpu(const std::vector<Blob<Dtype>*>&, const std::vector<bool>&,
                      const std::vector<Blob<Dtype>*>&) override {}

    int m_channels = 0;
    int m_height = 0;
    int m_width = 0;
    int m_pooledH = 0;
    int m_pooledW = 0;
    float m_spatialScale = 1;
    Blob<int> m_argmax;
};

template <typename Dtype>
class ROIPoolingLayer : public ROIPoolingLayerBase<Dtype> {
public:
    explicit ROIPoolingLayer(const LayerParameter& param) : ROIPoolingLayerBase<Dtype>(param) {}
    const char* type() const override { return "ROIPooling"; }
};

template <typename Dtype>
class FullROIPoolingLayer : public ROIPoolingLayerBase<Dtype> {
public:
    explicit FullROIPoolingLayer(const LayerParameter& param) : ROIPoolingLayerBase<Dtype>(param) {}
    const char* type() const override { return "FullROIPooling"; }
};

}  // namespace caffe

#endif
