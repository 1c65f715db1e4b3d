// Levenberg-Marquardt driver on cv::Mat with the rules of OpenCV's legacy
// CvLevMarq, which the pose solver was built on (OpenCV 4 keeps that class
// only in its C headers; cv::LMSolver follows other rules and gives other
// iterates).
//
// The caller owns the residual function and drives the solver as a loop:
//
//   LevMarq lm(6, 2 * n, cv::TermCriteria(COUNT + EPS, 20, FLT_EPSILON));
//   lm.param = start;                       // nparams x 1 CV_64F
//   for (;;) {
//       const cv::Mat* p; cv::Mat* J; cv::Mat* err;
//       if (!lm.update(p, J, err) || !err) break;
//       fill *err (nerrs x 1) at *p, and *J (nerrs x nparams) when J is set;
//   }
//   lm.param holds the result.
//
// Rules: lambda starts at 10^-3; a step solves (JᵀJ with its diagonal times
// 1 + lambda) d = Jᵀerr by SVD and tries param - d. A step that raises the
// L2 error is retried with lambda times 10 while lambda stays at most 10^16
// (past that the last tried parameters are kept as they are); every other
// step divides lambda by 10, down to 10^-16, and counts one iteration. The
// solver stops after criteria.maxCount iterations or when the parameters
// moved by less than criteria.epsilon relative to their previous value (L2).
// One object per problem and thread; nothing is shared.
#ifndef ZRVK_POSE_LEVMARQ_H
#define ZRVK_POSE_LEVMARQ_H

#include <cfloat>

#include <opencv2/core.hpp>

class LevMarq {
public:
    enum State { DONE = 0, STARTED = 1, CALC_J = 2, CHECK_ERR = 3 };

    // nparams > 0 unknowns, nerrs > 0 residuals; the parameters start at 0.
    LevMarq(int nparams, int nerrs,
            cv::TermCriteria criteria = cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30,
                                                         DBL_EPSILON));

    // One state transition. Returns false once finished (param then points
    // at the result and J, err are null). Otherwise `param` points at the
    // parameters to evaluate, `err` (when not null) at the residual vector to
    // fill and `J` (when not null) at the Jacobian to fill as well. A call
    // that returns true with err null announces the end.
    bool update(const cv::Mat*& param, cv::Mat*& J, cv::Mat*& err);

    cv::Mat param;  // nparams x 1 CV_64F: the start before the first update, the result after the last

    int iterations() const { return m_iters; }
    int lambdaLg10() const { return m_lambdaLg10; }
    State state() const { return m_state; }
    double errorNorm() const { return m_errNorm; }  // L2 norm of the last checked residuals

private:
    void step();

    cv::Mat m_prevParam, m_J, m_err, m_JtJ, m_JtErr, m_JtJN, m_delta;
    cv::TermCriteria m_criteria;
    double m_prevErrNorm;
    double m_errNorm = 0;
    int m_lambdaLg10 = -3;
    int m_iters = 0;
    State m_state = STARTED;
};

#endif
