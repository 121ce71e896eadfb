// The environment check and the Feishu configuration test, which list the steps
// the service reports.

import { $, el, errorMessage } from "./page.js";
import { api, jsonBody } from "./api.js";
import { readConfigForm } from "./settings-form.js";

function resultRow(name, message, status) {
  return el("div", { className: "result-row status-" + status }, [
    el("span", { className: "result-dot", "aria-hidden": "true" }),
    el("span", { className: "result-name", text: name }),
    el("span", { className: "result-message", text: message }),
  ]);
}

// Posts the current form to a check route and lists the steps it reports.
function runStepCheck(opts) {
  var button = $(opts.button);
  var results = $(opts.results);
  button.disabled = true;
  if (opts.busyLabel) button.textContent = opts.busyLabel;
  results.replaceChildren(resultRow(opts.pending[0], opts.pending[1], opts.pending[2]));
  var request;
  try {
    request = api(opts.url, jsonBody("POST", readConfigForm()));
  } catch (err) {
    request = Promise.reject(err);
  }
  return request
    .then(function (reply) {
      var steps = reply && Array.isArray(reply.steps) ? reply.steps : [];
      results.replaceChildren.apply(
        results,
        steps.map(function (step) {
          step = step || {};
          return resultRow(String(step.name || ""), String(step.message || ""), opts.stepStatus(step));
        })
      );
      return steps;
    })
    .catch(function (err) {
      results.replaceChildren(resultRow(opts.failTitle, errorMessage(err), "error"));
      return null;
    })
    .finally(function () {
      button.disabled = false;
      if (opts.doneLabel) button.textContent = opts.doneLabel;
    });
}

export function checkEnvironment() {
  return runStepCheck({
    button: "env-check-button",
    results: "env-check-results",
    url: "/api/environment-check",
    busyLabel: "检测中…",
    doneLabel: "重新检测",
    pending: ["环境检测", "正在检查当前环境…", "checking"],
    failTitle: "环境检测",
    stepStatus: function (step) {
      return ["ok", "warning", "error", "checking"].indexOf(step.status) !== -1 ? step.status : "warning";
    },
  });
}

export function testLarkConfig() {
  return runStepCheck({
    button: "lark-test-button",
    results: "lark-test-results",
    url: "/api/config/lark-test",
    pending: ["测试中", "正在发送飞书测试通知...", "ok"],
    failTitle: "测试失败",
    stepStatus: function (step) {
      return step.ok ? "ok" : "error";
    },
  });
}
