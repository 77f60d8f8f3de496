#pragma once
// The factories that turn a split criterion and an input kind into a concrete, untrained
// discretizer (the numeric class of each criterion comes from numeric_discretizers.h), and
// the training of one through the rows of its logical feature (`FeatureInfo`).
// Every factory failure is a std::invalid_argument and leaves no object behind.

#include "discretizers/discretizer.h"

#include <armadillo>

#include <memory>
#include <vector>

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, DiscretizerInputKind kind);
std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, const FeatureInfo& info);

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 DiscretizerInputKind kind);
std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 const FeatureInfo& info);

// Trains on the rows the record names; the record itself is never touched.
void trainClassificationDiscretizer(ClassificationDiscretizer& discretizer,
                                    const FeatureInfo& info, const arma::Mat<float>& X,
                                    const arma::Mat<unsigned long>& y,
                                    const std::vector<unsigned long>& numClasses,
                                    unsigned long minLeafSize, double minGainSplit,
                                    unsigned long maxDepth, unsigned long maxLeafNodes,
                                    const arma::Row<float>& sample_weight);

void trainRegressionDiscretizer(RegressionDiscretizer& discretizer, const FeatureInfo& info,
                                const arma::Mat<float>& X, const arma::Mat<float>& y,
                                unsigned long minLeafSize, double minGainSplit,
                                unsigned long maxDepth, unsigned long maxLeafNodes,
                                const arma::Row<float>& sample_weight);
