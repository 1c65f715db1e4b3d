// The Levenberg-Marquardt port beside OpenCV 4.6's own CvLevMarq, both
// driven over the same residual functions: the same requests, parameters,
// damping and iteration counts at every call.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/calib3d/calib3d_c.h>
#include <opencv2/core/core_c.h>

#include "pose/LevMarq.h"

namespace {

// Fills err (m x 1) and, when J is not null, J (m x n) at param (n x 1).
using Residuals = std::function<void(const cv::Mat& param, cv::Mat& err, cv::Mat* J)>;

// One record per request the solver makes. The values are copied before the residuals are
// evaluated, so param, damping and iteration count belong to the same moment as the request.
struct Call {
    bool wantJ = false, wantErr = false;
    std::vector<double> param;
    int lambdaLg10 = 0, iters = 0;
};

// nerrs must equal the number of rows that residuals writes, and start must hold nparams values.
// The solvers size their matrices from these two counts.
struct Problem {
    std::string name;
    int nparams, nerrs, maxIter;
    double eps;
    std::vector<double> start;
    Residuals residuals;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing parameter
// instead of its raw bytes.
void PrintTo(const Problem& p, std::ostream* os) { *os << p.name; }

// Deep copy of a double matrix as a flat list. The copy matters because a solver may overwrite its
// parameter matrix on the next update. The elements are read as double without conversion, so m
// must be CV_64F.
std::vector<double> values(const cv::Mat& m) {
    cv::Mat d = m.reshape(1, int(m.total()));
    return std::vector<double>(d.begin<double>(), d.end<double>());
}

std::vector<Call> run_port(const Problem& p) {
    LevMarq lm(p.nparams, p.nerrs,
               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p.maxIter, p.eps));
    // The true flag copies the data, so the solver's steps cannot write into the const start
    // vector.
    lm.param = cv::Mat(p.start, true);
    std::vector<Call> calls;
    // Bounds the loop, so a solver that never reports its end cannot hang the test.
    for (int guard = 0; guard < 10000; ++guard) {
        const cv::Mat* param = nullptr;
        cv::Mat* J = nullptr;
        cv::Mat* err = nullptr;
        if (!lm.update(param, J, err)) break;
        calls.push_back({J != nullptr, err != nullptr, values(*param), lm.lambdaLg10(), lm.iterations()});
        // A null err means there is nothing to evaluate. Such a call has been recorded already, so
        // the closing call that carries the final parameters still ends up last in the list.
        if (err) p.residuals(*param, *err, J);
    }
    return calls;
}

std::vector<Call> run_opencv(const Problem& p) {
    CvLevMarq lm(p.nparams, p.nerrs, cvTermCriteria(CV_TERMCRIT_EPS + CV_TERMCRIT_ITER, p.maxIter, p.eps), true);
    cv::Mat startDst = cv::cvarrToMat(lm.param);
    // startDst is only a header over lm.param. Its size and type match the start vector, so copyTo
    // writes straight into the solver's own buffer.
    cv::Mat(p.start).copyTo(startDst);
    std::vector<Call> calls;
    for (int guard = 0; guard < 10000; ++guard) {
        const CvMat* param = nullptr;
        CvMat* J = nullptr;
        CvMat* err = nullptr;
        if (!lm.update(param, J, err)) break;
        const cv::Mat pm = cv::cvarrToMat(param);
        calls.push_back({J != nullptr, err != nullptr, values(pm), lm.lambdaLg10, lm.iters});
        if (err) {
            // These headers share memory with the solver's CvMat buffers, so what the residual
            // function writes is what the next update reads.
            cv::Mat e = cv::cvarrToMat(err);
            cv::Mat jm;
            if (J) jm = cv::cvarrToMat(J);
            p.residuals(pm, e, J ? &jm : nullptr);
        }
    }
    return calls;
}

// Landmark-like pose problem: residuals and Jacobian from cv::projectPoints.
Problem pose_problem(const char* name, const std::vector<double>& start) {
    std::vector<cv::Point3d> M;
    for (int i = 0; i < 30; ++i) {
        M.emplace_back(60 * std::sin(i * 0.7), 80 * std::cos(i * 1.3), 30 * std::sin(i * 2.1));
    }
    const cv::Matx33d K(340, 0, 90, 0, 340, 160, 0, 0, 1);
    std::vector<cv::Point2d> observed;
    cv::projectPoints(M, cv::Vec3d(3.0, 0.2, -0.1), cv::Vec3d(10, -20, 700), K, cv::noArray(), observed);
    // A fixed ripple of up to 0.3 px per axis keeps the smallest error above zero and is identical
    // in every run.
    for (size_t i = 0; i < observed.size(); ++i) observed[i] += cv::Point2d(0.3 * std::sin(i * 5.0), 0.3 * std::cos(i * 3.0));
    // Captured by value, because the function outlives these local vectors.
    Residuals f = [M, K, observed](const cv::Mat& p, cv::Mat& err, cv::Mat* J) {
        std::vector<cv::Point2d> proj;
        cv::Mat jac;
        const cv::Vec3d r(p.at<double>(0), p.at<double>(1), p.at<double>(2));
        const cv::Vec3d t(p.at<double>(3), p.at<double>(4), p.at<double>(5));
        cv::projectPoints(M, r, t, K, cv::noArray(), proj, jac);
        for (size_t i = 0; i < proj.size(); ++i) {
            // x goes to even rows and y to odd rows, the row order of the projectPoints Jacobian:
            // point 3 fills rows 6 and 7.
            err.at<double>(int(2 * i)) = proj[i].x - observed[i].x;
            err.at<double>(int(2 * i + 1)) = proj[i].y - observed[i].y;
        }
        // The first six columns are rotation, then translation, as in the parameter vector; the
        // later ones are camera derivatives. J already has 60 x 6 doubles, so copyTo fills it in
        // place.
        if (J) jac.colRange(0, 6).copyTo(*J);
    };
    return {name, 6, 60, 20, FLT_EPSILON, start, f};
}

// y = a exp(b x) + c from a poor start: rejected steps raise the damping.
Problem curve_problem() {
    Residuals f = [](const cv::Mat& p, cv::Mat& err, cv::Mat* J) {
        const double a = p.at<double>(0), b = p.at<double>(1), c = p.at<double>(2);
        for (int i = 0; i < 25; ++i) {
            const double x = i * 0.2, y = 5 * std::exp(-0.8 * x) + 2 + 0.01 * std::sin(i * 7.0);
            const double e = std::exp(b * x);
            // Model minus data, so the Jacobian below is the plain derivative of the model. At the
            // start (1, 1.5, -3) the last sample, x = 4.8, gives about 1336 against a y near 2.1.
            err.at<double>(i) = a * e + c - y;
            if (J) {
                J->at<double>(i, 0) = e;
                J->at<double>(i, 1) = a * x * e;
                J->at<double>(i, 2) = 1;
            }
        }
    };
    return {"curve_from_poor_start", 3, 25, 30, DBL_EPSILON, {1, 1.5, -3}, f};
}

// A Jacobian of the wrong sign: every step raises the error, the damping
// climbs past 10^16 and the last tried parameters are kept.
Problem uphill_problem() {
    Residuals f = [](const cv::Mat& p, cv::Mat& err, cv::Mat* J) {
        for (int i = 0; i < 4; ++i) {
            // Targets 1 and 3 pull on parameter 0, 2 and 4 on parameter 1, so the minimum is (2,
            // 3). From (0, 0) the negated Jacobian turns the undamped step into (-2, -3), directly
            // away from it.
            err.at<double>(i) = p.at<double>(i % 2) - (i + 1);
            if (J) {
                J->at<double>(i, 0) = i % 2 == 0 ? -1 : 0;
                J->at<double>(i, 1) = i % 2 == 1 ? -1 : 0;
            }
        }
    };
    return {"wrong_sign_jacobian", 2, 4, 5, DBL_EPSILON, {0, 0}, f};
}

// Already at the optimum: the first step moves nothing and ends the solve.
Problem solved_problem() {
    // Both residuals are zero at the start value 2, so the gradient and the step are zero too.
    Residuals f = [](const cv::Mat& p, cv::Mat& err, cv::Mat* J) {
        err.at<double>(0) = p.at<double>(0) - 2;
        err.at<double>(1) = 3 * (p.at<double>(0) - 2);
        if (J) {
            J->at<double>(0, 0) = 1;
            J->at<double>(1, 0) = 3;
        }
    };
    return {"already_solved", 1, 2, 20, FLT_EPSILON, {2}, f};
}

class LevMarqPeer : public ::testing::TestWithParam<Problem> {};

TEST_P(LevMarqPeer, FollowsCvLevMarqCallForCall) {
    const Problem& p = GetParam();
    const std::vector<Call> ours = run_port(p);
    const std::vector<Call> ref = run_opencv(p);
    // Fatal, because the loop below indexes both lists by the length of ref.
    ASSERT_EQ(ours.size(), ref.size());
    ASSERT_FALSE(ref.empty());
    for (size_t i = 0; i < ref.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(ours[i].wantJ, ref[i].wantJ);
        EXPECT_EQ(ours[i].wantErr, ref[i].wantErr);
        EXPECT_EQ(ours[i].lambdaLg10, ref[i].lambdaLg10);
        EXPECT_EQ(ours[i].iters, ref[i].iters);
        ASSERT_EQ(ours[i].param.size(), ref[i].param.size());
        for (size_t k = 0; k < ref[i].param.size(); ++k) {
            // Relative tolerance with an absolute floor: about 7e-7 for a depth of 700, and 1e-9
            // for a value near zero.
            EXPECT_NEAR(ours[i].param[k], ref[i].param[k], 1e-9 * (1 + std::fabs(ref[i].param[k])));
        }
    }
}

// The name field becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Problems, LevMarqPeer,
                         ::testing::Values(pose_problem("pose_near_start", {3.05, 0.15, -0.05, 12, -18, 650}),
                                           pose_problem("pose_far_start", {2.2, 0.9, 0.5, 0, 0, 1500}),
                                           curve_problem(), uphill_problem(), solved_problem()),
                         [](const ::testing::TestParamInfo<Problem>& info) { return info.param.name; });

// What the rules promise, seen on the problems above.
TEST(LevMarq, StopsByItsCriteria) {
    {
        // Damping climbs from 10^-3 to 10^16 and stays there: a try at 10^17
        // is never made.
        const auto calls = run_port(uphill_problem());
        int highest = -100;
        for (const Call& c : calls) highest = std::max(highest, c.lambdaLg10);
        EXPECT_EQ(highest, 16);
        EXPECT_EQ(calls.back().iters, 5);  // the iteration cap
    }
    {
        const auto calls = run_port(solved_problem());
        EXPECT_EQ(calls.back().iters, 1);
        EXPECT_DOUBLE_EQ(calls.back().param[0], 2);
    }
    {
        const Problem p = pose_problem("pose", {3.05, 0.15, -0.05, 12, -18, 650});
        const auto calls = run_port(p);
        EXPECT_LE(calls.back().iters, 20);
        // Parameter 5 is the depth, 700 in the pose that made the observations. The ripple shifts
        // the optimum a little, hence the margin of 5, which the start at 650 is well outside.
        EXPECT_NEAR(calls.back().param[5], 700, 5);
    }
}

}  // namespace
