// The view's one way to run an operation: the caller sets working, runs the
// work, refreshes the snapshot; a failure becomes a notice of its text.
export type Runner = (work: () => Promise<unknown>) => Promise<void>;
