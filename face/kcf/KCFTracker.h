/* Correlation-filter box tracker: moves one box from one image to another
 * with a kernelized correlation filter (ridge regression over all cyclic
 * shifts of a padded window, solved in the Fourier domain with a Gaussian
 * kernel) on cell-histogram features (features/FeatureMaps.h) or grey
 * pixels.
 *
 * The multi-face tracker uses it one-shot: init on the previous frame with
 * the face's box, then one update on the current frame, which returns the
 * moved box. init learns the whole model afresh; update only searches (the
 * model is not trained again) and changes the box, and its scale when
 * several scales are tried.
 *
 * Images are 8-bit, grey or BGR (colour features need BGR). init returns
 * false, and a following update returns the box unchanged, for a box from
 * which no feature cell can be formed: no area, wider or taller than
 * kMaxBoxFrameSides frame sides, a search window that misses the image, a
 * cell grid under three cells in a direction (which the Hann window would
 * zero: a box more than about twice as tall as wide, or the reverse), or an
 * image of another kind.
 *
 * One instance per user, in one thread; no locks. */
#ifndef ZRVK_KCF_TRACKER_H
#define ZRVK_KCF_TRACKER_H

#include <opencv2/core.hpp>

class KCFBaseTracker {
public:
    virtual ~KCFBaseTracker() = default;
    /* Learns the box in the image; false when no model could be formed. */
    virtual bool init(const cv::Rect& roi, cv::Mat image) = 0;
    /* The box searched for in the image. */
    virtual cv::Rect update(cv::Mat image) = 0;

    cv::Rect_<float> box;  // the tracked box
};

class KCFTracker : public KCFBaseTracker {
public:
    /* A box may be at most this many times the image's larger side across
     * and down; the search window is 2.5 times the box. */
    static constexpr int kMaxBoxFrameSides = 3;

    /* hog: cell-histogram features (else grey pixels); fixed_window: the
     * larger window side scaled to 32 pixels when one scale is used;
     * multiscale: three scales per update, the window scaled to 96; lab:
     * colour features appended to the cell histograms. The defaults are the
     * multi-face tracker's. */
    explicit KCFTracker(bool hog = true, bool fixed_window = true, bool multiscale = false, bool lab = false);

    bool init(const cv::Rect& roi, cv::Mat image) override;
    cv::Rect update(cv::Mat image) override;

    /* The windowed feature matrix (one row per channel, one column per cell)
     * of the image around the box; `setup` also fixes the template size and
     * scale and builds the Hann window. Empty when no cell can be formed. */
    cv::Mat getFeatures(const cv::Mat& image, bool setup, float scale_adjust = 1.0f);
    void createHanningMats();
    /* The Fourier transform of a Gaussian peak at (rows / 2, cols / 2). */
    cv::Mat createGaussianPeak(int rows, int cols);
    /* The Gaussian kernel between x1 and all cyclic shifts of x2, over the
     * grid (patch_dims); empty when the matrices do not fit it. */
    cv::Mat gaussianCorrelation(cv::Mat x1, cv::Mat x2);
    void train(cv::Mat x, float rate);
    /* Displacement (cells) of x's target from the window centre, against the
     * template z; the response peak through `peak_value`. */
    cv::Point2f detect(cv::Mat z, cv::Mat x, float& peak_value);
    /* Sub-cell offset of a peak from its two neighbours' values. */
    float subPixelPeak(float left, float center, float right);

    float adapt_rate;           // interpolation factor of the model update
    float kernel_sigma;         // bandwidth of the Gaussian kernel
    float regularization;       // added to the kernel spectrum
    int cell_side;              // cell size in pixels
    int cell_area;              // cell_side squared (with colour features)
    float pad_factor;           // search window side relative to the box
    float target_sigma_factor;  // bandwidth of the Gaussian target, relative to the window
    int template_side;          // the larger window side is scaled to this (1: no scaling)
    float scale_ratio;          // step between the scales tried (1: one scale)
    float scale_penalty;        // weight of the peaks at the other scales

    cv::Mat filter_freq;        // learnt filter, Fourier domain (complex)
    cv::Mat target_freq;        // Fourier transform of the Gaussian target (complex)
    cv::Mat template_features;  // feature template of the box
    cv::Mat colour_centroids;   // 15 x 3, CIE Lab on the 8-bit scale
    int patch_dims[3];          // grid rows, grid columns, feature channels
    cv::Mat window;             // Hann window in the layout of the features
    cv::Size template_size_px;  // template width and height in pixels
    float scale_now;            // window pixels per template pixel
    bool use_hog;
    bool use_lab;
};

#endif
