// The public API as the console uses it: one GET with the token headers, its
// answer checked for errno 0. A failure becomes an ApiError that names the
// request (path and query; never the token) and says what went wrong in a
// sentence.

const SENTENCES = {
  101: 'The token was refused: check the auth type and the token.',
  158: 'Bad dates or time zone (or a missing id): check the range, the time zone and the ids.',
  182: 'The service failed unexpectedly while answering; its log says why.',
  199: 'The service is busy or its database is unavailable: try again in a moment.',
};

export class ApiError extends Error {
  constructor(request, status, errno, sentence) {
    super(sentence);
    this.request = request;
    this.status = status;
    this.errno = errno;
  }
}

export function sentenceOf(errno) {
  return SENTENCES[errno] || 'The service answered error number ' + errno + '.';
}

// GET path?params with the credentials (or none); resolves to the JSON answer.
export async function get(path, params, credentials) {
  const query = new URLSearchParams(params).toString();
  const request = 'GET ' + path + (query ? '?' + query : '');
  const headers = {};
  if (credentials && credentials.token) {
    headers['x-us-authtype'] = String(credentials.authType);
    headers['x-us-token'] = credentials.token;
  }
  let rsp;
  try {
    rsp = await fetch(path + (query ? '?' + query : ''), {
      headers, cache: 'no-store', credentials: 'omit', redirect: 'error',
    });
  } catch (e) {
    throw new ApiError(request, 0, null, 'The service could not be reached (' + e.message + ').');
  }
  let body = null;
  try {
    body = await rsp.json();
  } catch (e) {
    body = null;
  }
  if (body && typeof body.errno === 'number') {
    if (body.errno === 0 && rsp.ok) return body;
    throw new ApiError(request, rsp.status, body.errno, sentenceOf(body.errno));
  }
  throw new ApiError(request, rsp.status, null,
                     'The service answered HTTP ' + rsp.status + ' without an error number.');
}
