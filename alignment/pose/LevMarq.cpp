/*
 * Minimises a sum of squared residuals as a state machine that hands control back to the caller
 * whenever it needs numbers. The caller fills the exposed residual and Jacobian buffers between
 * calls, and the next update() reads them. A Jacobian round builds the normal equations and tries
 * a step; error-only rounds then judge that step, retrying from the same equations until one is
 * kept.
 */
#include "pose/LevMarq.h"

#include <algorithm>
#include <cmath>

LevMarq::LevMarq(int nparams, int nerrs, cv::TermCriteria criteria)
    : param(cv::Mat::zeros(std::max(nparams, 1), 1, CV_64F)),
      m_criteria(criteria),
      m_prevErrNorm(DBL_MAX) {
    nparams = std::max(nparams, 1);
    nerrs = std::max(nerrs, 1);
    m_prevParam = cv::Mat::zeros(nparams, 1, CV_64F);
    m_J = cv::Mat::zeros(nerrs, nparams, CV_64F);
    m_err = cv::Mat::zeros(nerrs, 1, CV_64F);
    m_JtJ = cv::Mat::zeros(nparams, nparams, CV_64F);
    m_JtErr = cv::Mat::zeros(nparams, 1, CV_64F);
    // A limit whose flag is missing gets a default, so the iteration cap and the epsilon test both
    // apply.
    if (!(m_criteria.type & cv::TermCriteria::COUNT)) m_criteria.maxCount = 30;
    if (!(m_criteria.type & cv::TermCriteria::EPS)) m_criteria.epsilon = DBL_EPSILON;
    m_criteria.maxCount = std::max(m_criteria.maxCount, 1);
    m_criteria.epsilon = std::max(m_criteria.epsilon, 0.0);
}

namespace {

// JᵀJ (full, symmetric) and Jᵀerr for small parameter counts, without the
// general matrix product's dispatch.
void normal_equations(const cv::Mat& J, const cv::Mat& err, cv::Mat& JtJ, cv::Mat& JtErr) {
    const int n = J.cols, m = J.rows;
    JtJ.setTo(0);
    JtErr.setTo(0);
    double* a = JtJ.ptr<double>();
    double* g = JtErr.ptr<double>();
    const double* e = err.ptr<double>();
    for (int k = 0; k < m; ++k) {
        const double* row = J.ptr<double>(k);
        for (int i = 0; i < n; ++i) {
            const double ri = row[i];
            g[i] += ri * e[k];
            // Only the upper triangle is summed here; the loop below mirrors it, since step()
            // solves with the full matrix.
            for (int j = i; j < n; ++j) a[i * n + j] += ri * row[j];
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
    }
}

}  // namespace

void LevMarq::step() {
    const double lambda = std::exp(m_lambdaLg10 * std::log(10.0));
    // Damping goes into a copy because diag() is a view that scales in place; a retry needs the
    // undamped m_JtJ again.
    m_JtJ.copyTo(m_JtJN);
    m_JtJN.diag() *= 1.0 + lambda;
    cv::solve(m_JtJN, m_JtErr, m_delta, cv::DECOMP_SVD);
    param = m_prevParam - m_delta;
}

bool LevMarq::update(const cv::Mat*& outParam, cv::Mat*& J, cv::Mat*& err) {
    J = nullptr;
    err = nullptr;
    outParam = &param;
    switch (m_state) {
    case DONE:
        return false;

    case STARTED:
        // The caller may have replaced the start; keep it only in our layout.
        if (param.total() == size_t(m_prevParam.rows) && param.channels() == 1) {
            cv::Mat start;
            // Converting first yields a continuous buffer, which reshape needs to turn, say, a 1 x
            // 6 float start into 6 x 1 doubles.
            param.convertTo(start, CV_64F);
            param = start.reshape(1, m_prevParam.rows).clone();
        } else {
            param = cv::Mat::zeros(m_prevParam.rows, 1, CV_64F);
        }
        m_J.setTo(0);
        m_err.setTo(0);
        J = &m_J;
        err = &m_err;
        m_state = CALC_J;
        return true;

    case CALC_J:
        normal_equations(m_J, m_err, m_JtJ, m_JtErr);
        // Must precede step(), which subtracts the increment from m_prevParam.
        param.copyTo(m_prevParam);
        step();
        if (m_iters == 0) m_prevErrNorm = cv::norm(m_err, cv::NORM_L2);
        m_err.setTo(0);
        err = &m_err;
        m_state = CHECK_ERR;
        return true;

    case CHECK_ERR:
        break;
    }

    m_errNorm = cv::norm(m_err, cv::NORM_L2);
    if (m_errNorm > m_prevErrNorm) {
        // At 16 a further rejection gives 17 and falls through; the decrement below then restores
        // 16.
        if (++m_lambdaLg10 <= 16) {
            step();
            m_err.setTo(0);
            err = &m_err;
            m_state = CHECK_ERR;
            return true;
        }
    }

    m_lambdaLg10 = std::max(m_lambdaLg10 - 1, -16);
    if (++m_iters >= m_criteria.maxCount ||
        cv::norm(param, m_prevParam, cv::NORM_RELATIVE | cv::NORM_L2) < m_criteria.epsilon) {
        m_state = DONE;
        return true;
    }

    m_prevErrNorm = m_errNorm;
    m_J.setTo(0);
    J = &m_J;
    err = &m_err;
    m_state = CALC_J;
    return true;
}
