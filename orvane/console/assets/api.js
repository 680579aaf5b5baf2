// The public API as the console uses it: one GET with the token headers, its
// answer checked for errno 0. A failure becomes an ApiError that names the
// request (path and query; never the token) and says what went wrong in a
// sentence, with what to do next.

const SENTENCES = {
  101: 'The token was refused: check the auth type and the token.',
  103: 'This token is not allowed to read this subject: it belongs to another company. ' +
       'Choose a project or company of the token\'s own company, or ask that company for a token.',
  158: 'Bad dates or time zone (or a missing id): check the range, the time zone and the ids.',
  160: 'The zone name is not in the service\'s time-zone database: choose another zone.',
  161: 'This zone\'s offset in the range is not a whole number of hours, and figures are ' +
       'kept per hour: choose another zone, or the offset.',
  162: 'The request carries a parameter the service does not know.',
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

// The balancer's refusal of too many requests; Retry-After in seconds or as
// an HTTP date.
function tooManySentence(retryAfter) {
  let wait = null;
  if (retryAfter && /^\d+$/.test(retryAfter.trim())) {
    wait = Number(retryAfter.trim());
  } else if (retryAfter) {
    const at = Date.parse(retryAfter);
    if (Number.isFinite(at)) wait = Math.max(0, Math.ceil((at - Date.now()) / 1000));
  }
  return 'Too many requests with this token in a short time: the service turned this one away. ' +
         (wait === null ? 'Wait a moment' : 'Wait ' + wait + ' s') +
         ' and select Show again. If it happens often, close other tabs or programs that use ' +
         'the same token.';
}

// X-Data-Complete-Through ("2026-12-17T15:00:00Z": the end of the last hour
// whose figures are complete) as a Date; null when absent or of another form.
export function completeThrough(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):00:00Z$/.exec(value || '');
  if (!m) return null;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4]));
  return d.toISOString().slice(0, 13) === value.slice(0, 13) ? d : null;
}

// GET path?params with the credentials (or none); resolves to {body, headers}.
export async function request(path, params, credentials) {
  const query = new URLSearchParams(params).toString();
  const line = 'GET ' + path + (query ? '?' + query : '');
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
    throw new ApiError(line, 0, null, 'The service could not be reached (' + e.message + ').');
  }
  if (rsp.status === 429) {
    throw new ApiError(line, 429, null, tooManySentence(rsp.headers.get('Retry-After')));
  }
  let body = null;
  try {
    body = await rsp.json();
  } catch (e) {
    body = null;
  }
  if (body && typeof body.errno === 'number') {
    if (body.errno === 0 && rsp.ok) return { body, headers: rsp.headers };
    throw new ApiError(line, rsp.status, body.errno, sentenceOf(body.errno));
  }
  throw new ApiError(line, rsp.status, null,
                     'The service answered HTTP ' + rsp.status + ' without an error number.');
}

// As request, resolving to the JSON answer only.
export async function get(path, params, credentials) {
  return (await request(path, params, credentials)).body;
}
