<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Quorvex</title>
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <meta name="quorvex-web/config/environment" content="{{.EmberConf}}">
  <meta name="quorvex-version" content="{{.version}}">
  <meta name="quorvex-commit" content="{{.CommitId}}">
  <meta name="quorvex-website" content="{{.Website}}">
  <meta name="quorvex-email" content="{{.Email}}">
</head>
<body>
  <div id="qvx-app" data-version="{{.version}}" data-commit="{{.CommitId}}">Loading Quorvex {{.version}}…</div>
  <script src="/static/assets/qvx-web-app.js"></script>
</body>
</html>
